/*
 * Builds a throw-away P-256 certificate authority with OpenSSL, plus leaf certificates it signs,
 * and writes them and their keys as PEM files. make_test_ocsp then reads those same files back to
 * sign an OCSP response for one leaf, so make_test_ca must already have run on the same directory.
 * new_cert does the building: serial, an hour-either-side validity window, CN, issuer, extensions,
 * then a SHA-256 signature. write_pem stores a certificate and/or a key and then sets the file
 * mode.
 */
#include "test_ca.h"

#include <cstdio>
#include <sys/stat.h>

#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace {

// A certificate for the key, signed by ca_key, or self-signed as a CA when ca is null.
X509 *new_cert(EVP_PKEY *key, const std::string &cn, const std::string &alt_names, X509 *ca,
               EVP_PKEY *ca_key)
{
    // Static and incremented on each call, so every certificate made in the process gets a
    // distinct serial, the CA and its leaves included.
    static long serial = 1;
    X509 *cert = X509_new();
    if (!cert)
        return nullptr;
    // The version field is zero-based: 2 means X.509 v3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from one hour before now to one hour after, so checks made during the test fall inside
    // the window.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    // With no CA the issuer is the certificate's own subject, which makes it self-signed.
    X509_set_issuer_name(cert, ca ? X509_get_subject_name(ca) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The issuer side of the extension context is the CA, or the certificate itself when
    // self-signed.
    X509V3_set_ctx(&v3, ca ? ca : cert, cert, nullptr, nullptr, 0);
    bool ok = true;
    // ok accumulates across calls: once one extension fails, later ones are still built and freed
    // but not added, and signing is skipped.
    auto add = [&](int nid, const char *value) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        ok = ok && ext && X509_add_ext(cert, ext, -1) == 1;
        X509_EXTENSION_free(ext);
    };
    // A leaf (ca given) is marked as no CA; the self-signed root gets a critical CA:TRUE so it may
    // sign the leaves.
    add(NID_basic_constraints, ca ? "CA:FALSE" : "critical,CA:TRUE");
    if (!alt_names.empty())
        add(NID_subject_alt_name, alt_names.c_str());
    // Signed with the CA's key for a leaf, with its own key for the root; on any failure the
    // half-built certificate is freed and nullptr returned.
    if (!ok || X509_sign(cert, ca_key ? ca_key : key, EVP_sha256()) == 0) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// Either cert or key may be null and is then skipped; the mode is applied with chmod once the file
// is written and closed.
bool write_pem(const std::string &path, X509 *cert, EVP_PKEY *key, mode_t mode)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = (!cert || PEM_write_X509(f, cert) == 1) &&
              (!key || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    // The file is closed even after a failed write, and a failed close also counts as failure.
    ok = fclose(f) == 0 && ok;
    return ok && chmod(path.c_str(), mode) == 0;
}

} // namespace

bool make_test_ca(const std::string &dir, const std::vector<test_leaf> &leaves)
{
    EVP_PKEY *ca_key = EVP_EC_gen("P-256");
    X509 *ca = ca_key ? new_cert(ca_key, "Test CA", "", nullptr, nullptr) : nullptr;
    // ca.pem and ca.key are separate files; only the key gets mode 0600.
    bool ok = ca && write_pem(dir + "/ca.pem", ca, nullptr, 0644) &&
              write_pem(dir + "/ca.key", nullptr, ca_key, 0600);
    for (const test_leaf &leaf : leaves) {
        // The first failure stops the loop; later leaves are not written and false is returned.
        if (!ok)
            break;
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = key ? new_cert(key, leaf.common_name, leaf.alt_names, ca, ca_key) : nullptr;
        ok = cert && write_pem(dir + "/" + leaf.file + ".pem", cert, nullptr, 0644) &&
             write_pem(dir + "/" + leaf.file + ".key", nullptr, key, 0600);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    return ok;
}

// Example: next_update = -60 gives thisUpdate 3660 s ago and nextUpdate 60 s ago, a response
// already stale.
bool make_test_ocsp(const std::string &dir, const std::string &leaf, const std::string &path,
                    long next_update)
{
    auto read_pem = [](const std::string &file, bool key) -> void * {
        FILE *f = fopen(file.c_str(), "r");
        if (!f)
            return nullptr;
        void *got = key ? static_cast<void *>(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr))
                        : static_cast<void *>(PEM_read_X509(f, nullptr, nullptr, nullptr));
        fclose(f);
        return got;
    };
    X509 *ca = static_cast<X509 *>(read_pem(dir + "/ca.pem", false));
    EVP_PKEY *ca_key = static_cast<EVP_PKEY *>(read_pem(dir + "/ca.key", true));
    X509 *cert = static_cast<X509 *>(read_pem(dir + "/" + leaf + ".pem", false));
    // The certificate ID hashes the issuer's name and key with SHA-1 and carries the leaf's
    // serial, so it needs both the CA and the leaf.
    OCSP_CERTID *id = ca && cert ? OCSP_cert_to_id(EVP_sha1(), cert, ca) : nullptr;
    OCSP_BASICRESP *basic = OCSP_BASICRESP_new();
    ASN1_TIME *this_update = X509_gmtime_adj(nullptr, next_update - 3600);
    ASN1_TIME *next = X509_gmtime_adj(nullptr, next_update);
    bool ok =
        id && ca_key && basic && this_update && next &&
        OCSP_basic_add1_status(basic, id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, this_update, next) &&
        OCSP_basic_sign(basic, ca, ca_key, EVP_sha256(), nullptr, 0) == 1;
    OCSP_RESPONSE *resp =
        ok ? OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic) : nullptr;
    unsigned char *der = nullptr;
    // With der null, i2d_OCSP_RESPONSE allocates the buffer itself; it is released by OPENSSL_free
    // below, which also covers the null case.
    int len = resp ? i2d_OCSP_RESPONSE(resp, &der) : -1;
    ok = len > 0;
    if (ok) {
        FILE *f = fopen(path.c_str(), "wb");
        ok = f && fwrite(der, 1, static_cast<size_t>(len), f) == static_cast<size_t>(len);
        ok = f && fclose(f) == 0 && ok;
    }
    OPENSSL_free(der);
    OCSP_RESPONSE_free(resp);
    ASN1_TIME_free(next);
    ASN1_TIME_free(this_update);
    OCSP_BASICRESP_free(basic);
    OCSP_CERTID_free(id);
    X509_free(cert);
    EVP_PKEY_free(ca_key);
    X509_free(ca);
    return ok;
}
