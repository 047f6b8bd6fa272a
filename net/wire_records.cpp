/*
 * Turns the login and submit requests and the node payload into JSON objects. Instance encodes a
 * record's member names once, and Write pairs those stored keys with the record's accessors
 * between StartObject and EndObject. An envelope passes its params to WriteMember just as it
 * passes a scalar member. No Write tests for absence itself, so leaving out an absent value rests
 * on WriteMember.
 */
#include "net/wire_records.hpp"

namespace quorvane::host {

using wire::EncodeKey;
using wire::WriteMember;

const WireContract<net::LoginParams>& WireContract<net::LoginParams>::Instance() {
    // The initialisers fill the contract's string fields by position, so they must follow the
    // order declared in the header. Two swapped keys would still compile and send values under the
    // wrong names. The local static is built on the first call, and concurrent first callers wait
    // for it.
    static const WireContract contract{EncodeKey("address"), EncodeKey("worker"), EncodeKey("protocol_version"),
                                       EncodeKey("capabilities")};
    return contract;
}

void WireContract<net::LoginParams>::Write(JsonWriter& w, const net::LoginParams& v) const {
    w.StartObject();
    WriteMember(w, kAddress, v.address());
    WriteMember(w, kWorker, v.worker());
    WriteMember(w, kProtocolVersion, v.protocol_version());
    WriteMember(w, kCapabilities, v.capabilities());
    w.EndObject();
}

const WireContract<net::LoginRequest>& WireContract<net::LoginRequest>::Instance() {
    static const WireContract contract{EncodeKey("id"), EncodeKey("method"), EncodeKey("params")};
    return contract;
}

void WireContract<net::LoginRequest>::Write(JsonWriter& w, const net::LoginRequest& v) const {
    w.StartObject();
    // The order of these calls is the order of the members in the text.
    WriteMember(w, kId, v.id());
    WriteMember(w, kMethod, v.method());
    WriteMember(w, kParams, v.params());
    w.EndObject();
}

const WireContract<net::SubmitParams>& WireContract<net::SubmitParams>::Instance() {
    static const WireContract contract{EncodeKey("job_id"), EncodeKey("nonce"), EncodeKey("claimed_hash"),
                                       EncodeKey("miner_version")};
    return contract;
}

void WireContract<net::SubmitParams>::Write(JsonWriter& w, const net::SubmitParams& v) const {
    w.StartObject();
    WriteMember(w, kJobId, v.job_id());
    WriteMember(w, kNonce, v.nonce());
    WriteMember(w, kClaimedHash, v.claimed_hash());
    WriteMember(w, kMinerVersion, v.miner_version());
    w.EndObject();
}

const WireContract<net::SubmitRequest>& WireContract<net::SubmitRequest>::Instance() {
    static const WireContract contract{EncodeKey("id"), EncodeKey("method"), EncodeKey("params")};
    return contract;
}

void WireContract<net::SubmitRequest>::Write(JsonWriter& w, const net::SubmitRequest& v) const {
    w.StartObject();
    WriteMember(w, kId, v.id());
    WriteMember(w, kMethod, v.method());
    WriteMember(w, kParams, v.params());
    w.EndObject();
}

const WireContract<net::CorePayload>& WireContract<net::CorePayload>::Instance() {
    static const WireContract contract{EncodeKey("template_id"), EncodeKey("nonce"), EncodeKey("password")};
    return contract;
}

void WireContract<net::CorePayload>::Write(JsonWriter& w, const net::CorePayload& v) const {
    w.StartObject();
    WriteMember(w, kTemplateId, v.template_id());
    // A payload built with a password alone still passes through all three calls; the nonce is
    // optional here, unlike the plain integer in SubmitParams.
    WriteMember(w, kNonce, v.nonce());
    WriteMember(w, kPassword, v.password());
    w.EndObject();
}

}  // namespace quorvane::host
