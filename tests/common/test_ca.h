#pragma once

// A throw-away certificate authority for the TLS tests: a CA and certificates it
// signed, written as PEM files, made fresh for each test and valid for one hour.

#include <string>
#include <vector>

struct test_leaf {
    std::string file;        // written as DIR/FILE.pem (certificate) and DIR/FILE.key
    std::string common_name; // the subject's CN
    std::string alt_names;   // subjectAltName, as "DNS:a.test,DNS:*.b.test"
};

// Writes DIR/ca.pem (with DIR/ca.key, mode 0600) and every leaf (its key with mode
// 0600). False on any failure.
bool make_test_ca(const std::string &dir, const std::vector<test_leaf> &leaves);

// Writes to path a DER OCSP response, signed by DIR's CA, that calls DIR/LEAF.pem good
// until next_update seconds from now (a negative number: a response already stale).
bool make_test_ocsp(const std::string &dir, const std::string &leaf, const std::string &path,
                    long next_update);
