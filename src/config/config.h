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
};

struct ConnectConfig {
    std::string IP;
    std::int64_t Port = 0;
};

struct ClientEntry {
    ListenConfig Listen;
    ConnectConfig Connect;
    /// Raw JSON text of "config", byte for byte; empty when the member is absent.
    std::string Config;
};

struct Config {
    /// Raw JSON text of each element of "servers", byte for byte.
    std::vector<std::string> Servers;
    std::vector<ClientEntry> Clients;
};

/// Decodes a whole configuration document. The document is validated in full before anything
/// is decoded; any syntax or type error fails the whole decoding.
Result<Config> decodeConfig(std::string_view bytes);

}  // namespace ovra
