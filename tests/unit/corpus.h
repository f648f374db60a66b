#pragma once

#include <string>
#include <utility>
#include <vector>

// One labelled request of the detection corpus (a JSON-lines file, one object a line).
struct corpus_record {
    std::string id;       // unique name, e.g. dev-sqli-query-0007
    std::string label;    // "attack" or "benign"
    std::string category; // e.g. sqli-query, benign-cookie
    std::string method;
    std::string target; // request target as sent: path and query, percent-encoded
    std::vector<std::pair<std::string, std::string>> headers; // extra headers, in file order
    std::string body;      // decoded body bytes; empty when the record has none
    std::string file_name; // of an upload record: the file part's name, its declared
    std::string file_type; //   type, and its content in body
};

// Reads every record of the file at path into out. Returns the number of records,
// or -1 when the file cannot be read or a line is not a record of the expected shape.
int corpus_load(const char *path, std::vector<corpus_record> *out);

// Value of the first header named name (ASCII case ignored); empty when absent.
std::string corpus_header(const corpus_record &rec, const char *name);

// Decodes standard base64 (padding optional, no line breaks). Returns false on a
// byte outside the alphabet.
bool corpus_base64(const std::string &text, std::string *out);
