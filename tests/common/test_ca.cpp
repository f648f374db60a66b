#include "test_ca.h"

#include <cstdio>
#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace {

// A certificate for the key, signed by ca_key, or self-signed as a CA when ca is null.
X509 *new_cert(EVP_PKEY *key, const std::string &cn, const std::string &alt_names, X509 *ca,
               EVP_PKEY *ca_key)
{
    static long serial = 1;
    X509 *cert = X509_new();
    if (!cert)
        return nullptr;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, ca ? X509_get_subject_name(ca) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, ca ? ca : cert, cert, nullptr, nullptr, 0);
    bool ok = true;
    auto add = [&](int nid, const char *value) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        ok = ok && ext && X509_add_ext(cert, ext, -1) == 1;
        X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, ca ? "CA:FALSE" : "critical,CA:TRUE");
    if (!alt_names.empty())
        add(NID_subject_alt_name, alt_names.c_str());
    if (!ok || X509_sign(cert, ca_key ? ca_key : key, EVP_sha256()) == 0) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

bool write_pem(const std::string &path, X509 *cert, EVP_PKEY *key, mode_t mode)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = (!cert || PEM_write_X509(f, cert) == 1) &&
              (!key || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    ok = fclose(f) == 0 && ok;
    return ok && chmod(path.c_str(), mode) == 0;
}

} // namespace

bool make_test_ca(const std::string &dir, const std::vector<test_leaf> &leaves)
{
    EVP_PKEY *ca_key = EVP_EC_gen("P-256");
    X509 *ca = ca_key ? new_cert(ca_key, "Test CA", "", nullptr, nullptr) : nullptr;
    bool ok = ca && write_pem(dir + "/ca.pem", ca, nullptr, 0644);
    for (const test_leaf &leaf : leaves) {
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
