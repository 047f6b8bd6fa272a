/*
 * Sets up certificate-checked TLS client connections and words their failures. A connection made
 * from ClientContext's context has to go through PrepareClient before its handshake, or the
 * certificate is not matched to the host; FailureText then explains an error on it. The only
 * shared state is the path of an extra test authority, guarded by a mutex and read when a context
 * is made, so a change reaches later contexts only.
 */
#include "base/tls.hpp"

#include <arpa/inet.h>

#include <mutex>

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/errors.hpp"

namespace quorvane::tls {
namespace {

std::mutex authorityMutex;
std::optional<std::string> testAuthority;

std::string OpenSslText() {
    unsigned long code = ERR_get_error();
    // The queue is emptied after its oldest entry is read, so leftovers cannot be mistaken for the
    // cause of a later failure.
    ERR_clear_error();
    if (code == 0) return "unknown error";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "unknown error";
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> ClientContext() {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) throw IOException("Cannot load the system's trusted certificates: " + ec.message());
    // Without this a client handshake completes even when the certificate does not verify.
    context->set_verify_mode(boost::asio::ssl::verify_peer, ec);
    if (ec) throw IOException("Cannot enable certificate verification: " + ec.message());
    std::optional<std::string> authority;
    {
        std::lock_guard lock(authorityMutex);
        // Copied under the lock, so the file is loaded without holding it.
        authority = testAuthority;
    }
    if (authority) {
        context->load_verify_file(*authority, ec);
        if (ec) throw IOException("Cannot load the test certificate authority " + *authority + ": " + ec.message());
    }
    return context;
}

void SetTestAuthority(std::optional<std::string> pemPath) {
    std::lock_guard lock(authorityMutex);
    testAuthority = std::move(pemPath);
}

bool IsIpLiteral(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

void PrepareClient(SSL* ssl, const std::string& host) {
    if (IsIpLiteral(host)) {
        // The server name extension carries host names only, so an address is just matched against
        // the addresses in the certificate.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
            throw IOException("Cannot check the certificate for " + host + ": " + OpenSslText());
        return;
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        throw IOException("Cannot send the server name " + host + ": " + OpenSslText());
    // A wildcard in the certificate must be a whole label, so a partial one such as w* does not
    // match.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1)
        throw IOException("Cannot check the certificate for " + host + ": " + OpenSslText());
}

bool IsTruncated(const boost::system::error_code& error) {
    if (error == boost::asio::ssl::error::stream_truncated) return true;
    // Depending on the layer that notices it, a missing close_notify arrives as Asio's own error
    // or as an OpenSSL reason packed into the error value.
    return error.category() == boost::asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

std::string FailureText(const boost::system::error_code& error, SSL* ssl) {
    if (ssl) {
        // Asked first because the handshake error only says that verification failed, while this
        // result names the cause, such as an expired certificate.
        long result = SSL_get_verify_result(ssl);
        if (result != X509_V_OK) return std::string("certificate rejected: ") + X509_verify_cert_error_string(result);
    }
    if (IsTruncated(error)) return "the peer ended the TLS stream without close_notify";
    return error.message();
}

}  // namespace quorvane::tls
