// The Chamber of Commerce (KvK) look-up: one GET to the register's search endpoint.

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "vorandel/api/permissions.hpp"
#include "vorandel/api/http_status.hpp"
#include "vorandel/api/outside.hpp"
#include "vorandel/api/relations/relations.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/ledger/outside_json.hpp"

namespace vorandel::api {
namespace {

constexpr long kTimeoutSeconds = 15;
// The register answers a few kilobytes; anything far beyond that is not its answer.
constexpr std::size_t kMaxAnswerBytes = 2 * 1024 * 1024;
constexpr std::size_t kBodyExcerptChars = 200;

struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Answer {
    std::string body;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t n = size * count;
    if (answer->body.size() + n > kMaxAnswerBytes) {
        answer->too_large = true;
        return 0;  // ends the transfer
    }
    answer->body.append(data, n);
    return n;
}

// The first `limit` characters (code points) of a text, invalid UTF-8 replaced.
std::string first_characters(std::string_view text, std::size_t limit) {
    const std::string valid = to_valid_utf8(text);
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < valid.size() && chars < limit) {
        const auto lead = static_cast<unsigned char>(valid[i]);
        std::size_t len = 1;
        if (lead >= 0xF0) {
            len = 4;
        } else if (lead >= 0xE0) {
            len = 3;
        } else if (lead >= 0xC0) {
            len = 2;
        }
        i += len;
        ++chars;
    }
    return valid.substr(0, std::min(i, valid.size()));
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const nlohmann::json* text_member(const nlohmann::json& object, const char* key) {
    const auto* v = member(object, key);
    return v != nullptr && v->is_string() ? v : nullptr;
}

const nlohmann::json* non_empty_array(const nlohmann::json* v) {
    return v != nullptr && v->is_array() && !v->empty() ? v : nullptr;
}

}  // namespace

std::optional<std::string> valid_kvk_number(std::string_view raw) {
    const std::string_view trimmed = trim_unicode_space(raw);
    if (trimmed.size() != 8) return std::nullopt;
    if (!std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> kvk_url_refusal(std::string_view url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed) return "the address cannot be read";
    const std::string text(url);
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "the address cannot be read";
    char* scheme_raw = nullptr;
    char* host_raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0) != CURLUE_OK) return "the address has no scheme";
    const std::string scheme = ascii_lower(scheme_raw);
    curl_free(scheme_raw);
    if (scheme == "https") return std::nullopt;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host_raw, 0) != CURLUE_OK) return "the address has no host";
    std::string host = ascii_lower(host_raw);
    curl_free(host_raw);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (scheme == "http" && (host == "localhost" || is_loopback_address(host))) return std::nullopt;
    return "the register must be reached over https";
}

namespace {

// The house number as text: a whole number written in decimal, a text as it stands;
// empty for anything else (absent, null, a fraction, beyond the signed 64-bit range).
std::string house_number(const nlohmann::json& address) {
    const auto* nr = member(address, "huisnummer");
    if (nr == nullptr) return {};
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (nr->is_number_integer() && (!nr->is_number_unsigned() || nr->get<std::uint64_t>() <= kMax)) {
        return std::to_string(nr->get<std::int64_t>());
    }
    return nr->is_string() ? nr->get<std::string>() : std::string();
}

// Copies the visiting address of one place of the answer: `straat` (street name, a blank
// and the house number with its letter where given), `postcode`, `plaats` and `land`,
// each only where the answer writes it as a text.
void copy_address(const nlohmann::json& address, nlohmann::ordered_json& out) {
    if (const auto* street = text_member(address, "straatnaam")) {
        std::string number = house_number(address);
        if (const auto* letter = text_member(address, "huisletter"); letter != nullptr && !number.empty()) {
            number += letter->get<std::string>();
        }
        std::string text = street->get<std::string>();
        if (!number.empty()) text += " " + number;
        out["straat"] = text;
    }
    for (const char* key : {"postcode", "plaats", "land"}) {
        if (const auto* v = text_member(address, key)) out[key] = v->get<std::string>();
    }
}

// Where a result keeps its address. The search answer of the register's current version
// writes it under `adres.binnenlandsAdres`; the earlier version writes `straatnaam`,
// `huisnummer`, `postcode` and `plaats` on the result itself; the profile form lists
// `adressen`, of which the visiting address ("bezoekadres", else the first) is taken.
const nlohmann::json* address_of(const nlohmann::json& result) {
    if (const auto* adres = member(result, "adres"); adres != nullptr && adres->is_object()) {
        if (const auto* domestic = member(*adres, "binnenlandsAdres"); domestic != nullptr && domestic->is_object()) {
            return domestic;
        }
    }
    if (const auto* addresses = member(result, "adressen"); addresses != nullptr && addresses->is_array()) {
        if (addresses->empty()) return nullptr;
        for (const auto& a : *addresses) {
            const auto* type = text_member(a, "type");
            if (type != nullptr && type->get<std::string>() == "bezoekadres") return &a;
        }
        return &addresses->front();
    }
    for (const char* key : {"straatnaam", "postcode", "plaats"}) {
        if (member(result, key) != nullptr) return &result;
    }
    return nullptr;
}

}  // namespace

nlohmann::ordered_json kvk_result_to_json(const std::string& kvk_number, const nlohmann::json& answer) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kvk_number"] = kvk_number;

    const nlohmann::json* results = non_empty_array(member(answer, "resultaten"));
    if (results == nullptr) {
        if (const auto* embedded = member(answer, "_embedded"); embedded != nullptr && embedded->is_object()) {
            results = non_empty_array(member(*embedded, "resultaten"));
        }
    }
    if (results == nullptr) return out;
    // A number with several establishments answers one result each: the main one is the
    // company's own; without one marked so, the first result.
    const nlohmann::json* chosen = &results->front();
    for (const auto& r : *results) {
        const auto* type = text_member(r, "type");
        if (type != nullptr && type->get<std::string>() == "hoofdvestiging") {
            chosen = &r;
            break;
        }
    }

    if (const auto* name = text_member(*chosen, "handelsnaam")) {
        out["naam"] = name->get<std::string>();
    } else if (const auto* plain = text_member(*chosen, "naam")) {
        out["naam"] = plain->get<std::string>();
    }
    if (const auto* form = text_member(*chosen, "rechtsvorm")) out["rechtsvorm"] = form->get<std::string>();
    if (const auto* address = address_of(*chosen)) copy_address(*address, out);
    return out;
}

Result<nlohmann::ordered_json> lookup_kvk(storage::Pool& pool, const std::optional<std::string>& nr) {
    // A bad number is refused before anything is read or sent.
    const auto number = valid_kvk_number(nr.value_or(""));
    if (!number) return fail(CoreError::validation("error.kvk.invalid_number"));

    const std::string key = storage::load_setting_or_default(pool, "default", "kvk_api_key", "");
    if (key.empty()) return fail(CoreError::validation("error.kvk.api_key_missing"));
    std::string base = storage::load_setting_or_default(pool, "default", "kvk_api_url", kDefaultKvkApiUrl);
    if (auto refusal = kvk_url_refusal(base)) return fail(CoreError::storage("kvk lookup failed: " + *refusal));
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "?kvkNummer=" + *number;

    std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
    if (!curl) return fail(CoreError::storage("the HTTP client could not be created"));
    std::unique_ptr<curl_slist, CurlListDeleter> headers(curl_slist_append(nullptr, ("apikey: " + key).c_str()));
    if (!headers) return fail(CoreError::storage("the HTTP client could not be created"));

    Answer answer;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);

    const auto sent =
        outside::perform(c, outside::name_server("the company register", url), std::chrono::seconds(kTimeoutSeconds));
    if (!sent.ok() && !answer.too_large) return fail(CoreError::storage("kvk lookup failed: " + sent.error));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    if (status < 200 || status > 299) {
        const std::string excerpt = first_characters(answer.body, kBodyExcerptChars);
        const char* reason = status == 401 || status == 403 ? "error.kvk.api_key_invalid"
                             : status == 404                ? "error.kvk.not_found"
                                                            : "error.kvk.lookup_failed";
        return fail(CoreError::validation(std::string(reason) + "|status=" + http_status_text(status) +
                                          "|body=" + excerpt));
    }
    // An answer cut off or of another kind than JSON is the register's fault, not ours.
    const auto parsed = vorandel::json::parse_outside_json(answer.body);
    if (answer.too_large || !parsed) {
        return fail(CoreError::validation("error.kvk.invalid_answer|status=" + http_status_text(status) +
                                          "&bytes=" + std::to_string(answer.body.size())));
    }
    return kvk_result_to_json(*number, *parsed);
}

}  // namespace vorandel::api
