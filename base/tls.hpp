// TLS client setup, shared by every client that speaks TLS (the pool client,
// the node client over https, the name service).
//
// Verification is always on: the system's trusted roots (OpenSSL's default
// verify paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), the peer must present
// a certificate, and the certificate must name the host (SSL_set1_host for a
// DNS name, the IP address check for a literal). Server name indication is
// sent only for a DNS name (RFC 6066 does not allow literals). There is no
// verify callback and no switch that turns verification off.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

typedef struct ssl_st SSL;

namespace quorvane::tls {

// A client context: default verify paths, verify_peer, and the test authority
// when one is set. Raises IOException when the trust store cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> ClientContext();

// The in-process test seam: contexts made after this call also trust the CA
// certificates in the PEM file `pemPath` (none: only the system's roots again).
// Code only; there is no environment variable or option for it. Subprocess
// tests hand their CA to the binary through SSL_CERT_FILE instead.
void SetTestAuthority(std::optional<std::string> pemPath);

// Prepares a client connection to `host` (a DNS name or an IP literal, without
// brackets) before its handshake: SNI for a name, and the name or address the
// certificate must match. Raises IOException when OpenSSL refuses the host.
void PrepareClient(SSL* ssl, const std::string& host);

// True when `host` is an IPv4 or IPv6 literal (without brackets).
bool IsIpLiteral(const std::string& host);

// True for a TLS stream that ended without close_notify (Asio's
// stream_truncated, or OpenSSL 3's unexpected EOF). Each protocol decides
// whether that is an ordinary end of stream.
bool IsTruncated(const boost::system::error_code& error);

// A clean one-line text for a TLS failure: the certificate verification
// result when verification failed ("certificate has expired", "hostname
// mismatch", ...), else the error's own text without Boost's location suffix.
std::string FailureText(const boost::system::error_code& error, SSL* ssl);

}  // namespace quorvane::tls
