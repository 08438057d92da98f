// Decoding of the configuration document into Config. One pass walks the members that map to
// fields and skips the rest, copying raw texts byte for byte; every byte it passes is
// validated on the way. Only when that pass fails is the document validated on its own, so
// that a syntax error anywhere wins over a type error before it. Nothing but the records
// themselves is built.
#include "config/config.h"

#include <array>
#include <charconv>
#include <span>
#include <utility>

#include "common/out_of_memory.h"
#include "config/json_reader.h"

namespace ovra {
namespace {

// Where a value sits in the document, as a chain from the value up to the document, so that
// the text "clients[1].listen.port" is built only for an error.
struct Path {
    const Path* parent = nullptr;
    std::string_view member;  // the field's JSON name; empty for an array element
    std::size_t index = 0;

    std::string text() const;
};

std::string Path::text() const {
    std::vector<const Path*> chain;
    for (const Path* p = this; p != nullptr; p = p->parent) {
        chain.push_back(p);
    }
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->member.empty()) {
            out.append("[").append(std::to_string((*it)->index)).append("]");
        } else {
            out.append(out.empty() ? "" : ".").append((*it)->member);
        }
    }
    return out;
}

Error errorAt(const Path& at, std::string_view what) {
    return Error(at.text().append(": ").append(what));
}

Error wrongKind(const Path& at, std::string_view expected, JsonKind found) {
    std::string what = "expected ";
    what.append(expected).append(", found ").append(describeKind(found));
    return errorAt(at, what);
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The field that member `name` maps to: an exact match first, else one that ignores the case
// of ASCII letters; none when no field matches.
std::optional<std::size_t> matchField(std::string_view name,
                                      std::span<const std::string_view> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == name) {
            return i;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (asciiEqualFold(fields[i], name)) {
            return i;
        }
    }
    return std::nullopt;
}

// A number's text as a port: written as an integer, within the signed 64-bit range.
Result<std::int64_t> parsePort(std::string_view text) {
    constexpr std::size_t kShown = 40;  // longer numbers are cut short in error texts
    const std::string shown =
        text.size() <= kShown ? std::string(text) : std::string(text.substr(0, kShown)) + "...";
    if (text.find_first_of(".eE") != std::string_view::npos) {
        return Error("number " + shown + " is not an integer");
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return Error("number " + shown + " is out of the signed 64-bit range");
    }
    return value;
}

constexpr std::array<std::string_view, 2> kConfigFields{"servers", "clients"};
constexpr std::array<std::string_view, 3> kClientFields{"listen", "connect", "config"};
constexpr std::array<std::string_view, 3> kListenFields{"ip", "port", "proto"};
constexpr std::array<std::string_view, 2> kConnectFields{"ip", "port"};

// One decoding pass over the whole document, which checks its syntax as it goes and stops at
// the first syntax or type error. Every decoder of a field first resets the field, so that the
// last of duplicate members wins.
class Decoder {
  public:
    explicit Decoder(std::string_view doc) : r_(doc) {}

    Result<Config> run();

  private:
    // Checks that the next value is of kind `want` or null; a null is consumed and sets
    // `isNull`.
    Status expect(const Path& at, JsonKind want, bool& isNull);
    // Calls onField(i) for each member that matches fields[i], and skips the others.
    template <class OnField>
    Status members(std::span<const std::string_view> fields, OnField onField);

    Status config(Config& cfg);
    Status servers(const Path& at, std::vector<std::string>& out);
    Status clients(const Path& at, std::vector<ClientEntry>& out);
    /// Decodes an array (or null, leaving `out` empty) element by element with `element`.
    template <class T, class DecodeElement>
    Status array(const Path& at, std::vector<T>& out, DecodeElement element);
    /// Decodes an object (or null, leaving `out` empty) with field(path, i) for each member
    /// that matches fields[i].
    template <class T, class DecodeField>
    Status object(const Path& at, T& out, std::span<const std::string_view> fields,
                  DecodeField field);
    Status client(const Path& at, ClientEntry& out);
    Status listen(const Path& at, ListenConfig& out);
    Status connect(const Path& at, ConnectConfig& out);
    Status text(const Path& at, std::string& out);
    Status port(const Path& at, std::int64_t& out);
    Status raw(std::string& out);

    JsonReader r_;
    std::string name_;  // the current member's name, reused from member to member
};

Result<Config> Decoder::run() {
    auto kind = r_.peek();
    if (!kind) {
        return kind.error();
    }
    Config cfg;
    if (kind.value() != JsonKind::null && kind.value() != JsonKind::object) {
        return Error("expected an object or null at the top level, found " +
                     std::string(describeKind(kind.value())));
    }
    if (kind.value() == JsonKind::null) {
        if (auto skipped = r_.skipValue(); !skipped) {
            return skipped.error();
        }
    } else if (Status s = config(cfg); !s) {
        return std::move(s).takeError();
    }
    if (Status s = r_.finish(); !s) {
        return std::move(s).takeError();
    }
    return cfg;
}

Status Decoder::expect(const Path& at, JsonKind want, bool& isNull) {
    auto kind = r_.peek();
    if (!kind) {
        return kind.error();
    }
    isNull = kind.value() == JsonKind::null;
    if (isNull) {
        auto skipped = r_.skipValue();
        return skipped ? Status() : Status(skipped.error());
    }
    if (kind.value() != want) {
        return wrongKind(at, describeKind(want), kind.value());
    }
    return {};
}

template <class OnField>
Status Decoder::members(std::span<const std::string_view> fields, OnField onField) {
    if (Status s = r_.beginObject(); !s) {
        return s;
    }
    for (;;) {
        auto more = r_.nextMember(name_);
        if (!more) {
            return more.error();
        }
        if (!more.value()) {
            return {};
        }
        if (auto field = matchField(name_, fields)) {
            if (Status s = onField(*field); !s) {
                return s;
            }
        } else if (auto skipped = r_.skipValue(); !skipped) {
            return skipped.error();
        }
    }
}

Status Decoder::config(Config& cfg) {
    return members(kConfigFields, [&](std::size_t i) {
        const Path at{nullptr, kConfigFields[i]};
        return i == 0 ? servers(at, cfg.Servers) : clients(at, cfg.Clients);
    });
}

template <class T, class DecodeElement>
Status Decoder::array(const Path& at, std::vector<T>& out, DecodeElement element) {
    out.clear();
    bool isNull = false;
    if (Status s = expect(at, JsonKind::array, isNull); !s || isNull) {
        return s;
    }
    if (Status s = r_.beginArray(); !s) {
        return s;
    }
    for (;;) {
        auto more = r_.nextElement();
        if (!more) {
            return more.error();
        }
        if (!more.value()) {
            return {};
        }
        const std::size_t index = out.size();
        if (Status s = element(index, out.emplace_back()); !s) {
            return s;
        }
    }
}

Status Decoder::servers(const Path& at, std::vector<std::string>& out) {
    return array(at, out, [this](std::size_t, std::string& text) { return raw(text); });
}

Status Decoder::clients(const Path& at, std::vector<ClientEntry>& out) {
    return array(at, out, [this, &at](std::size_t index, ClientEntry& ce) {
        const Path element{&at, {}, index};
        return client(element, ce);
    });
}

template <class T, class DecodeField>
Status Decoder::object(const Path& at, T& out, std::span<const std::string_view> fields,
                       DecodeField field) {
    out = {};
    bool isNull = false;
    if (Status s = expect(at, JsonKind::object, isNull); !s || isNull) {
        return s;
    }
    return members(fields, [&](std::size_t i) { return field(Path{&at, fields[i]}, i); });
}

Status Decoder::client(const Path& at, ClientEntry& out) {
    return object(at, out, kClientFields, [&](const Path& field, std::size_t i) {
        switch (i) {
            case 0:
                return listen(field, out.Listen);
            case 1:
                return connect(field, out.Connect);
            default:
                return raw(out.Config);
        }
    });
}

Status Decoder::listen(const Path& at, ListenConfig& out) {
    return object(at, out, kListenFields, [&](const Path& field, std::size_t i) {
        switch (i) {
            case 0:
                return text(field, out.IP);
            case 1:
                return port(field, out.Port);
            default:
                return text(field, out.Proto);
        }
    });
}

Status Decoder::connect(const Path& at, ConnectConfig& out) {
    return object(at, out, kConnectFields, [&](const Path& field, std::size_t i) {
        return i == 0 ? text(field, out.IP) : port(field, out.Port);
    });
}

Status Decoder::text(const Path& at, std::string& out) {
    out.clear();
    bool isNull = false;
    if (Status s = expect(at, JsonKind::string, isNull); !s || isNull) {
        return s;
    }
    return r_.readString(out);
}

Status Decoder::port(const Path& at, std::int64_t& out) {
    out = 0;
    bool isNull = false;
    if (Status s = expect(at, JsonKind::number, isNull); !s || isNull) {
        return s;
    }
    auto number = r_.readNumber();
    if (!number) {
        return number.error();
    }
    auto value = parsePort(number.value());
    if (!value) {
        return errorAt(at, value.error().text());
    }
    out = value.value();
    return {};
}

// A raw text keeps the value's bytes whatever they hold; null is the four bytes "null".
Status Decoder::raw(std::string& out) {
    auto span = r_.skipValue();
    if (!span) {
        return span.error();
    }
    out.assign(span.value());
    return {};
}

}  // namespace

// The records can take many times the document's size ("[null,null,...]" of clients), so a
// document that fits in memory may still decode to more than the launcher may hold.
Result<Config> decodeConfig(std::string_view bytes) {
    return orOutOfMemory("decode", [&]() -> Result<Config> {
        Result<Config> cfg = Decoder(bytes).run();
        if (!cfg) {
            if (Status s = validateJson(bytes); !s) {
                return std::move(s).takeError();
            }
        }
        return cfg;
    });
}

}  // namespace ovra
