// The records the system sends: the pool's login and submit requests (each an
// envelope around its parameters) and CorePayload, the body of every node API
// request that has one. All are immutable values; their JSON forms are the
// WireJson contracts below (snake_case keys in declaration order, absent values
// left out, compact, pure ASCII). None of them is ever read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/wire_json.hpp"

namespace quorvane::net {

class LoginParams {
public:
    LoginParams(std::optional<std::string> address, std::optional<std::string> worker, int32_t protocol_version,
                std::optional<std::vector<std::string>> capabilities)
        : address_(std::move(address)),
          worker_(std::move(worker)),
          protocol_version_(protocol_version),
          capabilities_(std::move(capabilities)) {}

    // The payout address of the account.
    const std::optional<std::string>& address() const { return address_; }
    // The worker name.
    const std::optional<std::string>& worker() const { return worker_; }
    // The pool protocol version.
    int32_t protocol_version() const { return protocol_version_; }
    // The capabilities the miner announces.
    const std::optional<std::vector<std::string>>& capabilities() const { return capabilities_; }

private:
    std::optional<std::string> address_, worker_;
    int32_t protocol_version_;
    std::optional<std::vector<std::string>> capabilities_;
};

class LoginRequest {
public:
    LoginRequest(uint64_t id, std::optional<std::string> method, std::optional<LoginParams> params)
        : id_(id), method_(std::move(method)), params_(std::move(params)) {}

    uint64_t id() const { return id_; }
    const std::optional<std::string>& method() const { return method_; }
    const std::optional<LoginParams>& params() const { return params_; }

private:
    uint64_t id_;
    std::optional<std::string> method_;
    std::optional<LoginParams> params_;
};

class SubmitParams {
public:
    static constexpr const char* DefaultMinerVersion = "Quorvane/1.0";

    SubmitParams(std::optional<std::string> job_id, uint64_t nonce, std::optional<std::string> claimed_hash,
                 std::optional<std::string> miner_version = std::string(DefaultMinerVersion))
        : job_id_(std::move(job_id)),
          nonce_(nonce),
          claimed_hash_(std::move(claimed_hash)),
          miner_version_(std::move(miner_version)) {}

    // The pool's job id.
    const std::optional<std::string>& job_id() const { return job_id_; }
    // The found nonce.
    uint64_t nonce() const { return nonce_; }
    // The solution's hash as 64 lower-case hexadecimal digits.
    const std::optional<std::string>& claimed_hash() const { return claimed_hash_; }
    // The miner's name and version.
    const std::optional<std::string>& miner_version() const { return miner_version_; }

private:
    std::optional<std::string> job_id_;
    uint64_t nonce_;
    std::optional<std::string> claimed_hash_, miner_version_;
};

class SubmitRequest {
public:
    SubmitRequest(uint64_t id, std::optional<std::string> method, std::optional<SubmitParams> params)
        : id_(id), method_(std::move(method)), params_(std::move(params)) {}

    uint64_t id() const { return id_; }
    const std::optional<std::string>& method() const { return method_; }
    const std::optional<SubmitParams>& params() const { return params_; }

private:
    uint64_t id_;
    std::optional<std::string> method_;
    std::optional<SubmitParams> params_;
};

// Every field optional and absent by default; a caller sets only the fields
// its request carries (std::nullopt for the ones before them).
class CorePayload {
public:
    CorePayload(std::optional<std::string> template_id = std::nullopt, std::optional<uint64_t> nonce = std::nullopt,
                std::optional<std::string> password = std::nullopt)
        : template_id_(std::move(template_id)), nonce_(nonce), password_(std::move(password)) {}

    // The node's block-template id.
    const std::optional<std::string>& template_id() const { return template_id_; }
    // The found nonce.
    const std::optional<uint64_t>& nonce() const { return nonce_; }
    // The wallet password.
    const std::optional<std::string>& password() const { return password_; }

private:
    std::optional<std::string> template_id_;
    std::optional<uint64_t> nonce_;
    std::optional<std::string> password_;
};

}  // namespace quorvane::net

namespace quorvane::host {

template <>
struct WireContract<net::LoginParams> {
    static const WireContract& Instance();
    void Write(JsonWriter& w, const net::LoginParams& value) const;
    std::string kAddress, kWorker, kProtocolVersion, kCapabilities;
};

template <>
struct WireContract<net::LoginRequest> {
    static const WireContract& Instance();
    void Write(JsonWriter& w, const net::LoginRequest& value) const;
    std::string kId, kMethod, kParams;
};

template <>
struct WireContract<net::SubmitParams> {
    static const WireContract& Instance();
    void Write(JsonWriter& w, const net::SubmitParams& value) const;
    std::string kJobId, kNonce, kClaimedHash, kMinerVersion;
};

template <>
struct WireContract<net::SubmitRequest> {
    static const WireContract& Instance();
    void Write(JsonWriter& w, const net::SubmitRequest& value) const;
    std::string kId, kMethod, kParams;
};

template <>
struct WireContract<net::CorePayload> {
    static const WireContract& Instance();
    void Write(JsonWriter& w, const net::CorePayload& value) const;
    std::string kTemplateId, kNonce, kPassword;
};

}  // namespace quorvane::host

namespace quorvane::net {

// The contract accessors of the wire records (WireJson.LoginRequest and so on).
inline const host::WireContract<LoginRequest>& LoginRequestContract() { return host::WireJson::Contract<LoginRequest>(); }
inline const host::WireContract<SubmitRequest>& SubmitRequestContract() { return host::WireJson::Contract<SubmitRequest>(); }
inline const host::WireContract<CorePayload>& CorePayloadContract() { return host::WireJson::Contract<CorePayload>(); }

// The texts the clients send: one compact JSON text each (the pool client
// appends the line feed).
inline std::string ToJson(const LoginRequest& r) { return host::WireJson::Write(r); }
inline std::string ToJson(const SubmitRequest& r) { return host::WireJson::Write(r); }
inline std::string ToJson(const CorePayload& p) { return host::WireJson::Write(p); }

}  // namespace quorvane::net
