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

// Writes DIR/ca.pem and every leaf (its key with mode 0600). False on any failure.
bool make_test_ca(const std::string &dir, const std::vector<test_leaf> &leaves);
