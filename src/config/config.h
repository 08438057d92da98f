// The configuration file's records and their decoding from JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ovra {

struct ListenConfig {
    std::string IP;
    std::int64_t Port = 0;
    std::string Proto;

    bool operator==(const ListenConfig&) const = default;
};

struct ConnectConfig {
    std::string IP;
    std::int64_t Port = 0;

    bool operator==(const ConnectConfig&) const = default;
};

struct ClientEntry {
    ListenConfig Listen;
    ConnectConfig Connect;
    /// Raw JSON text of "config", byte for byte; empty when the member is absent.
    std::string Config;

    bool operator==(const ClientEntry&) const = default;
};

struct Config {
    /// Raw JSON text of each element of "servers", byte for byte.
    std::vector<std::string> Servers;
    std::vector<ClientEntry> Clients;

    bool operator==(const Config&) const = default;
};

/// Decodes a whole configuration document in one pass. Any syntax or type error fails the whole
/// decoding; a syntax error anywhere in the document is the one reported, also when a type
/// error comes before it, with validateJson's text. Type errors name the member path, as in
/// "clients[1].listen.port: number 80.0 is not an integer".
///
/// Member names match their field exactly, else ignoring the case of ASCII letters only; names
/// are compared after their escapes are decoded. When a name occurs more than once in one
/// object (also spelled differently, as "port" and "Port"), each occurrence is decoded and
/// type-checked in document order and the last one wins, replacing the field entirely: a
/// later null empties it again, and later objects are not merged into earlier ones.
Result<Config> decodeConfig(std::string_view bytes);

}  // namespace ovra
