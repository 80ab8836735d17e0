// The layout of a custom report: reading it from JSON, its written form and its checks.

#include <cmath>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "vorandel/api/custom_reports/custom_reports.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::custom_reports {
namespace {

using json::Reader;
using json::Status;
using OrderedJson = nlohmann::ordered_json;

// The order of the names in these lists is part of the code: decode_enum casts the position to the
// enum, and the writer uses the enum value as the position. A new name must go in the same place
// in both, or stored reports change meaning.
const std::vector<std::string_view> kMeasures = {"debit_minus_credit", "credit_minus_debit", "debit_total",
                                                 "credit_total", "line_count"};
const std::vector<std::string_view> kSortBy = {"label", "total", "code"};
const std::vector<std::string_view> kDirections = {"asc", "desc"};
const std::vector<std::string_view> kGranularities = {"month", "quarter", "year"};
// The positions are the values of RowSpec::Kind, and those in the next list the values of
// ColumnSpec::Kind.
const std::vector<std::string_view> kRowTags = {"account", "account_group", "dimension", "journal"};
const std::vector<std::string_view> kColumnTags = {"total", "period", "comparison", "period_comparison"};

// Reads a name and stores its position in names as the enum value. E must therefore count up from
// 0 in the order of the list; out is untouched on an error.
template <class E>
Status decode_enum(Reader& r, const std::vector<std::string_view>& names, E& out) {
    // Anything but a text is a value of the wrong kind (null included), not a syntax fault.
    if (r.peek() != Reader::Kind::String) return std::unexpected(r.invalid_type("variant identifier"));
    std::size_t index = 0;
    if (auto s = json::decode_enum_name(r, names, index); !s) return s;
    out = static_cast<E>(index);
    return {};
}

// Converts the number from its written text. A value too large for a double, such as 1e999,
// becomes infinity in strtod, which report_config_to_json later writes as 0.
Status decode_double(Reader& r, double& out) {
    if (r.peek() != Reader::Kind::Number) return std::unexpected(r.invalid_type("f64"));
    auto n = r.read_number();
    if (!n) return std::unexpected(n.error());
    out = std::strtod(n->text.c_str(), nullptr);
    return {};
}

// A tagged object: every member is taken as raw text first (so "type" may stand anywhere),
// then the variant's fields are read from their texts.
using RawMembers = std::map<std::string, std::string, std::less<>>;

// Copies the raw text of each member, so the texts can still be read after the reader has moved
// past the object. Nested values are kept whole and are not decoded here.
Status read_raw_members(Reader& r, RawMembers& out) {
    if (r.peek() != Reader::Kind::Object) return std::unexpected(r.invalid_type("internally tagged enum"));
    return r.read_object([&](std::string_view key) -> Status {
        // A repeated member is refused; otherwise one of the two values would be dropped without
        // notice.
        if (out.contains(key)) return std::unexpected(r.key_error("duplicate field `" + std::string(key) + "`"));
        auto raw = r.skip_value();
        if (!raw) return std::unexpected(raw.error());
        out.emplace(std::string(key), std::string(*raw));
        return {};
    });
}

// Decodes one member from its kept text with a reader of its own. A failure gets the field name in
// front, as in "field `level`: ...", because the inner reader does not know which member it reads.
// An absent member is an error, so optional ones must be looked up first.
template <class T, class F>
Status read_member(Reader& r, const RawMembers& members, std::string_view name, T& out, F&& decode) {
    auto it = members.find(name);
    if (it == members.end()) return std::unexpected(r.data_error("missing field `" + std::string(name) + "`"));
    Reader sub(it->second, r.source());
    auto s = decode(sub, out);
    if (!s) {
        auto e = s.error();
        e.message = "field `" + std::string(name) + "`: " + e.message;
        return std::unexpected(e);
    }
    return {};
}

// Gives the position of the tag in tags, which the callers cast to their Kind.
Status read_tag(Reader& r, const RawMembers& members, const std::vector<std::string_view>& tags, std::size_t& index) {
    auto it = members.find("type");
    if (it == members.end()) return std::unexpected(r.data_error("missing field `type`"));
    Reader sub(it->second, r.source());
    if (sub.peek() != Reader::Kind::String) return std::unexpected(sub.invalid_type("variant identifier"));
    return json::decode_enum_name(sub, tags, index);
}

// Wraps decode_value in a generic lambda, since a set of overloads or a template cannot be passed
// by name as the decode argument of read_member.
auto plain = [](Reader& r, auto& out) { return json::decode_value(r, out); };

}  // namespace

// Each kind asks for its own field: account_group needs level, dimension needs dimension_id, and
// the other two need none. Members that the kind does not use are ignored, so
// {"type":"account","level":3} is accepted and level keeps its default.
json::Status decode_record(Reader& r, RowSpec& out) {
    RawMembers m;
    if (auto s = read_raw_members(r, m); !s) return s;
    std::size_t tag = 0;
    if (auto s = read_tag(r, m, kRowTags, tag); !s) return s;
    // Reset after the tag is known, so values from an earlier use of out do not remain in fields
    // that this kind leaves alone.
    out = RowSpec{};
    out.kind = static_cast<RowSpec::Kind>(tag);
    if (out.kind == RowSpec::Kind::AccountGroup) return read_member(r, m, "level", out.level, plain);
    if (out.kind == RowSpec::Kind::Dimension) return read_member(r, m, "dimension_id", out.dimension_id, plain);
    return {};
}

// The kind period_comparison passes through both blocks below and so needs a granularity and two
// years; total passes through neither.
json::Status decode_record(Reader& r, ColumnSpec& out) {
    RawMembers m;
    if (auto s = read_raw_members(r, m); !s) return s;
    std::size_t tag = 0;
    if (auto s = read_tag(r, m, kColumnTags, tag); !s) return s;
    out = ColumnSpec{};
    out.kind = static_cast<ColumnSpec::Kind>(tag);
    auto granularity = [](Reader& sub, Granularity& g) { return decode_enum(sub, kGranularities, g); };
    if (out.kind == ColumnSpec::Kind::Period || out.kind == ColumnSpec::Kind::PeriodComparison) {
        if (auto s = read_member(r, m, "granularity", out.granularity, granularity); !s) return s;
    }
    if (out.kind == ColumnSpec::Kind::Comparison || out.kind == ColumnSpec::Kind::PeriodComparison) {
        if (auto s = read_member(r, m, "current_year", out.current_year, plain); !s) return s;
        if (auto s = read_member(r, m, "previous_year", out.previous_year, plain); !s) return s;
        // Looked up first because it may be left out, in which case the default of ColumnSpec
        // holds. When it is there it must decode, like any other member.
        if (m.contains("include_variance")) {
            if (auto s = read_member(r, m, "include_variance", out.include_variance, plain); !s) return s;
        }
    }
    return {};
}

// Both ends must be present. Empty texts pass here and are refused by validate_report_config.
json::Status decode_record(Reader& r, DateRange& out) {
    return json::RecordDecoder(r, "DateRange").required("from", out.from).required("to", out.to).run();
}

json::Status decode_record(Reader& r, DimensionFilter& out) {
    return json::RecordDecoder(r, "DimensionFilter")
        .required("dimension_id", out.dimension_id)
        .required("value_ids", out.value_ids)
        .run();
}

json::Status decode_record(Reader& r, ReportFilter& out) {
    out = ReportFilter{};
    // The range is a pair in the code but an array of two texts in JSON, hence a decoder of its
    // own. The list ["4000","4999"] gives that pair, a list of three fails with "invalid length
    // 3", and null means no range.
    auto range = [&out](Reader& sub) -> Status {
        if (sub.peek() == Reader::Kind::Null) {
            out.account_range.reset();
            // The null must be consumed as well, or the reader would still stand on it when the
            // next member is expected.
            return sub.read_literal();
        }
        std::vector<std::string> pair;
        if (auto s = json::decode_value(sub, pair); !s) return s;
        if (pair.size() != 2) {
            return std::unexpected(sub.data_error("invalid length " + std::to_string(pair.size()) +
                                                  ", expected a tuple of size 2"));
        }
        out.account_range = std::make_pair(pair[0], pair[1]);
        return {};
    };
    return json::RecordDecoder(r, "ReportFilter")
        .custom("account_range", json::RecordDecoder::Rule::Optional, range)
        .optional("account_ids", out.account_ids)
        .optional("journal_ids", out.journal_ids)
        .optional("date_range", out.date_range)
        .optional("relation_ids", out.relation_ids)
        .with_default("dimension_filters", out.dimension_filters, std::vector<DimensionFilter>{})
        .run();
}

json::Status decode_record(Reader& r, SortSpec& out) {
    // Sets the defaults before decoding, so a member whose decoder does not run keeps the value
    // from SortSpec{}.
    out = SortSpec{};
    return json::RecordDecoder(r, "SortSpec")
        .custom("by", json::RecordDecoder::Rule::Default, [&out](Reader& sub) { return decode_enum(sub, kSortBy, out.by); })
        .custom("direction", json::RecordDecoder::Rule::Default,
                [&out](Reader& sub) { return decode_enum(sub, kDirections, out.direction); })
        .run();
}

// The defaults for enabled (false) and top_n (5) are given here; those of the two thresholds come
// from InsightConfig{}. Change a default in the place where it is given.
json::Status decode_record(Reader& r, InsightConfig& out) {
    out = InsightConfig{};
    return json::RecordDecoder(r, "InsightConfig")
        .with_default("enabled", out.enabled, false)
        .custom("percent_threshold", json::RecordDecoder::Rule::Default,
                [&out](Reader& sub) { return decode_double(sub, out.percent_threshold); })
        .custom("amount_threshold", json::RecordDecoder::Rule::Default,
                [&out](Reader& sub) { return decode_double(sub, out.amount_threshold); })
        .with_default("top_n", out.top_n, std::uint32_t{5})
        .run();
}

// Just rows and columns have to be present, so a layout with these two alone is complete: the
// other parts start from ReportConfig{}.
json::Status decode_record(Reader& r, ReportConfig& out) {
    out = ReportConfig{};
    return json::RecordDecoder(r, "ReportConfig")
        .required("rows", out.rows)
        .required("columns", out.columns)
        .custom("measure", json::RecordDecoder::Rule::Default,
                [&out](Reader& sub) { return decode_enum(sub, kMeasures, out.measure); })
        .custom("filter", json::RecordDecoder::Rule::Default,
                [&out](Reader& sub) { return json::decode_value(sub, out.filter); })
        .custom("sort", json::RecordDecoder::Rule::Default,
                [&out](Reader& sub) { return json::decode_value(sub, out.sort); })
        .custom("insights", json::RecordDecoder::Rule::Default,
                [&out](Reader& sub) { return json::decode_value(sub, out.insights); })
        .run();
}

// Checks syntax and shape, and returns the decoder's message as a validation error. Whether the
// values make sense is left to validate_report_config, which the caller has to run separately.
Result<ReportConfig> parse_report_config(std::string_view text) {
    auto parsed = json::decode_text<ReportConfig>(text, json::Source::Stored);
    if (!parsed) return fail(CoreError::validation(parsed.error().to_string()));
    return std::move(*parsed);
}

namespace {

// Keeps the difference between no list, written as null, and an empty list, written as [].
OrderedJson strings_or_null(const std::optional<std::vector<std::string>>& list) {
    if (!list) return nullptr;
    return OrderedJson(*list);
}

// Writes just the fields that the decoder asks for with this kind, so the text can be read back by
// decode_record.
OrderedJson row_json(const RowSpec& rows) {
    OrderedJson o = OrderedJson::object();
    o["type"] = std::string(kRowTags[static_cast<std::size_t>(rows.kind)]);
    if (rows.kind == RowSpec::Kind::AccountGroup) o["level"] = rows.level;
    if (rows.kind == RowSpec::Kind::Dimension) o["dimension_id"] = rows.dimension_id;
    return o;
}

// Follows the same split by kind as the decoder. The variance flag may be missing on input but is
// written out in full here, so a later change of its default does not alter reports stored this
// way.
OrderedJson column_json(const ColumnSpec& c) {
    OrderedJson o = OrderedJson::object();
    o["type"] = std::string(kColumnTags[static_cast<std::size_t>(c.kind)]);
    if (c.kind == ColumnSpec::Kind::Period || c.kind == ColumnSpec::Kind::PeriodComparison) {
        o["granularity"] = std::string(kGranularities[static_cast<std::size_t>(c.granularity)]);
    }
    if (c.kind == ColumnSpec::Kind::Comparison || c.kind == ColumnSpec::Kind::PeriodComparison) {
        o["current_year"] = c.current_year;
        o["previous_year"] = c.previous_year;
        o["include_variance"] = c.include_variance;
    }
    return o;
}

// A threshold that is not a finite number cannot be written as JSON: it is kept as 0.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

// The counterpart of parse_report_config: the member names here must match those in the decoders
// above. Members keep the order in which they are set, because the JSON type is an ordered one, so
// equal layouts give equal text. Absent filters are written as null rather than left out.
std::string report_config_to_json(const ReportConfig& config) {
    OrderedJson o = OrderedJson::object();
    o["rows"] = row_json(config.rows);
    o["columns"] = column_json(config.columns);
    o["measure"] = std::string(kMeasures[static_cast<std::size_t>(config.measure)]);
    OrderedJson f = OrderedJson::object();
    const auto& filter = config.filter;
    f["account_range"] = filter.account_range
                             ? OrderedJson::array({filter.account_range->first, filter.account_range->second})
                             : OrderedJson(nullptr);
    f["account_ids"] = strings_or_null(filter.account_ids);
    f["journal_ids"] = strings_or_null(filter.journal_ids);
    if (filter.date_range) {
        OrderedJson d = OrderedJson::object();
        d["from"] = filter.date_range->from;
        d["to"] = filter.date_range->to;
        f["date_range"] = std::move(d);
    } else {
        f["date_range"] = nullptr;
    }
    f["relation_ids"] = strings_or_null(filter.relation_ids);
    OrderedJson dims = OrderedJson::array();
    for (const auto& d : filter.dimension_filters) {
        OrderedJson e = OrderedJson::object();
        e["dimension_id"] = d.dimension_id;
        e["value_ids"] = d.value_ids;
        dims.push_back(std::move(e));
    }
    f["dimension_filters"] = std::move(dims);
    o["filter"] = std::move(f);
    OrderedJson s = OrderedJson::object();
    s["by"] = std::string(kSortBy[static_cast<std::size_t>(config.sort.by)]);
    s["direction"] = std::string(kDirections[static_cast<std::size_t>(config.sort.direction)]);
    o["sort"] = std::move(s);
    OrderedJson i = OrderedJson::object();
    i["enabled"] = config.insights.enabled;
    // Both thresholds go through the finite check, so the text holds a number here that
    // decode_double can read back; null would be refused there.
    i["percent_threshold"] = finite_or_zero(config.insights.percent_threshold);
    i["amount_threshold"] = finite_or_zero(config.insights.amount_threshold);
    i["top_n"] = config.insights.top_n;
    o["insights"] = std::move(i);
    return o.dump();
}

// Returns the key of the first rule broken, or nothing when the layout is in order. The checks run
// in a fixed order, so a layout with several errors reports one at a time. It works on the decoded
// values and needs no database.
std::optional<std::string> validate_report_config(const ReportConfig& config) {
    const auto& rows = config.rows;
    // Level is tested just for account groups, with 1 and 5 both allowed; for other kinds it has
    // no meaning.
    if (rows.kind == RowSpec::Kind::AccountGroup && (rows.level < 1 || rows.level > 5)) {
        return "error.report.invalid_account_group_level";
    }
    // Trimmed first, so an id made up of spaces counts as empty too.
    if (rows.kind == RowSpec::Kind::Dimension && trim_unicode_space(rows.dimension_id).empty()) {
        return "error.report.empty_dimension_id";
    }
    const auto& f = config.filter;
    if (f.account_range && (f.account_range->first.empty() || f.account_range->second.empty())) {
        return "error.report.invalid_account_range";
    }
    if (f.date_range && (f.date_range->from.empty() || f.date_range->to.empty())) {
        return "error.report.invalid_date_range";
    }
    for (const auto& d : f.dimension_filters) {
        // A dimension without values is refused here rather than passed on as a filter that names
        // nothing to match.
        if (d.dimension_id.empty() || d.value_ids.empty()) return "error.report.invalid_dimension_filter";
    }
    const auto& c = config.columns;
    if (c.kind == ColumnSpec::Kind::Comparison || c.kind == ColumnSpec::Kind::PeriodComparison) {
        // Equality is tested first, so 1800 against 1800 reports equal years and not an invalid
        // year. The current year may be the lower of the two.
        if (c.current_year == c.previous_year) return "error.report.comparison_years_equal";
        if (c.current_year < 1900 || c.previous_year < 1900) return "error.report.invalid_comparison_year";
    }
    // Skipped when insights are off, so unfinished settings do not block saving a report. A
    // threshold of 0 is allowed, but top_n must be at least 1.
    if (config.insights.enabled) {
        if (config.insights.percent_threshold < 0) return "error.report.insight_percent_negative";
        if (config.insights.amount_threshold < 0) return "error.report.insight_amount_negative";
        if (config.insights.top_n == 0) return "error.report.insight_top_n_zero";
    }
    // Bound the statement: every filter value is one bound parameter.
    std::size_t values = 0;
    // A list that is absent adds nothing. With 3 accounts, 2 journals and one dimension filter of
    // 4 values the sum is 9. The account range and the dates are not part of it, being at most two
    // values each.
    if (f.account_ids) values += f.account_ids->size();
    if (f.journal_ids) values += f.journal_ids->size();
    if (f.relation_ids) values += f.relation_ids->size();
    for (const auto& d : f.dimension_filters) values += d.value_ids.size();
    // Exactly kMaxFilterValues is still accepted. The limit holds for all lists together, and the
    // message carries it for display.
    if (values > kMaxFilterValues) return "error.report.too_many_filter_values|max=" + std::to_string(kMaxFilterValues);
    return std::nullopt;
}

// The match is exact and in lower case: "Bar" and an empty text are refused, while "none" stands
// for a report without a chart.
Result<void> validate_chart_type(std::string_view chart_type) {
    if (chart_type == "bar" || chart_type == "line" || chart_type == "none") return {};
    return fail(CoreError::validation("error.report.invalid_chart_type"));
}

}  // namespace vorandel::api::custom_reports
