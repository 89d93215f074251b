// TLS in the tests: certificates and keys made at test time in a test's
// temporary folder (none is ever committed), and the client's side of TLS on
// the raw connections of ftp_test_support.h (Connection::start_tls).
#pragma once

#include "ftp_test_support.h"

#include <string>

namespace kt {

// The files of one server identity, made by make_test_credentials: a root
// authority, an intermediate it signed, and the server's certificate for
// "localhost", 127.0.0.1 and ::1 that the intermediate signed.
struct TestCredentials {
    // The server's certificate, then the intermediate (what tls_certificate names).
    std::string chain;
    // The server's certificate alone, without the intermediate.
    std::string leaf;
    // The server's private key, PEM, without a passphrase (tls_key).
    std::string key;
    // The same key with the passphrase "secret".
    std::string encryptedKey;
    // The root authority's certificate, for a client that checks the chain.
    std::string authority;
    // The common name of the server's certificate.
    std::string commonName;
};

// Makes the files in folder, their names starting with prefix; the server's
// certificate carries commonName (and the names "localhost", 127.0.0.1, ::1).
// Fails the test when the library cannot.
[[nodiscard]] TestCredentials make_test_credentials(const std::string& folder, const std::string& prefix = "server",
                                                    const std::string& commonName = "localhost");

// A self-signed certificate with an RSA key of bits bits, and its key, in
// folder: *certificate and *key receive the paths. For keys the server
// must refuse as too weak.
void make_rsa_credentials(const std::string& folder, int bits, std::string* certificate, std::string* key);

// The top-level settings lines that turn TLS on in mode ("optional" or
// "required") with the given files, after the given limits.
[[nodiscard]] std::string tls_settings(const std::string& mode, const TestCredentials& credentials,
                                       const std::string& limits = TEST_LIMITS);

} // namespace kt
