/*
 * Checks how the host's protobuf requests become typed request records, filling whole messages
 * through reflection so that the checks follow the schema. Two name sets split the reachable
 * fields into carried and left out, and the first test fails when a field is in neither or in
 * both. RecordingModel supplies readers that store the text they receive, which lets the tests
 * compare what the conversion passed on. The later tests build small messages by hand for absent
 * data sources, empty documents, refusals and extreme times, and call the URL, secrets and time
 * helpers directly.
 */
#include <functional>
#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>

#include "backend/conversion.hpp"

namespace platform::backend {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Readers that keep the document they were given, or refuse it when it says "refuse".
struct RecordingModel {
  // Each reader returns a type of its own holding the raw text, so a test can tell which document
  // reached which reader.
  struct Settings {
    std::string document;
  };
  struct Secrets {
    std::string document;
  };
  struct Query {
    std::string document;
  };
  static std::expected<Settings, std::string> read_settings(std::string_view json) {
    // Only the exact text is refused; a longer document that merely contains the word is stored.
    if (json == "refuse") return std::unexpected("bad settings");
    return Settings{std::string(json)};
  }
  static std::expected<Secrets, std::string> read_secrets(std::string_view json) {
    // Searches instead of comparing, because the secrets arrive as an encoded object: a map with k
    // set to refuse reaches this reader as {"k":"refuse"}.
    if (json.find("refuse") != std::string_view::npos) return std::unexpected("bad secrets");
    return Secrets{std::string(json)};
  }
  static std::expected<Query, std::string> read_query(std::string_view json) {
    if (json == "refuse") return std::unexpected("bad query");
    return Query{std::string(json)};
  }
};
// Stops the build here if the model no longer meets the concept, before the convert templates
// below are instantiated with it.
static_assert(PluginModel<RecordingModel>);

// Sets every field of `message`, nested messages included, to a distinct non-default value
// (int64 values are kept in the range of epoch milliseconds that convert).
void fill_every_field(Message& message, int& counter) {
  // Reflection walks the descriptor, so a field added to the schema is filled without a change
  // here. The message type must not contain itself, since nested messages are filled without a
  // record of types already visited.
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // The counter is passed by reference through the recursion, so no two fields get the same
    // text, even in different nested messages.
    const std::string text = "v" + std::to_string(++counter);
    // Reflection presents a map as a repeated field of entry messages, each with a key and a value
    // field. The counter moves on between the two entries, so their text keys differ; with equal
    // keys one entry would replace the other.
    if (field->is_map()) {
      for (int entry_index = 0; entry_index < 2; ++entry_index) {
        Message* entry = reflection->AddMessage(&message, field);
        fill_every_field(*entry, counter);
      }
      continue;
    }
    // Two elements for each list, so that a conversion which keeps only the first or swaps them is
    // noticed. Strings differ by index, such as v3.0 and v3.1.
    if (field->is_repeated()) {
      for (int n = 0; n < 2; ++n) {
        switch (field->cpp_type()) {
          case FieldDescriptor::CPPTYPE_STRING:
            reflection->AddString(&message, field, text + "." + std::to_string(n));
            break;
          case FieldDescriptor::CPPTYPE_MESSAGE:
            fill_every_field(*reflection->AddMessage(&message, field), counter);
            break;
          // FAIL records a fatal failure and returns from this call only; when the call is nested,
          // the outer ones go on with their next field.
          default: FAIL() << "unexpected repeated field " << field->full_name();
        }
      }
      continue;
    }
    switch (field->cpp_type()) {
      // The counter moves a second time for numbers. If it stood at 4 before this field, the text
      // above took 5 and this stores 1006. The small offset keeps times and intervals inside the
      // range the conversion accepts.
      case FieldDescriptor::CPPTYPE_INT64: reflection->SetInt64(&message, field, 1'000 + ++counter); break;
      case FieldDescriptor::CPPTYPE_INT32: reflection->SetInt32(&message, field, 100 + ++counter); break;
      // A bool has one non-default value, so bool fields all hold the same one; enum fields
      // likewise all hold number 1. A mix-up between two of them would not show.
      case FieldDescriptor::CPPTYPE_BOOL: reflection->SetBool(&message, field, true); break;
      case FieldDescriptor::CPPTYPE_STRING: reflection->SetString(&message, field, text); break;
      case FieldDescriptor::CPPTYPE_ENUM: reflection->SetEnumValue(&message, field, 1); break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        fill_every_field(*reflection->MutableMessage(&message, field), counter);
        break;
      default: FAIL() << "unexpected field type of " << field->full_name();
    }
  }
}

// Every field reachable from `descriptor`, by full name (map entries included).
void collect_fields(const google::protobuf::Descriptor* descriptor, std::set<std::string>& names) {
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // A name already present is skipped along with everything below it. That ends the recursion
    // for a type that contains itself and lets several request types be collected into one set.
    if (!names.insert(field->full_name()).second) continue;
    // For a map the message type is its generated entry type, which is how names such as
    // pluginv2.QueryDataRequest.HeadersEntry.key get into the set.
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) collect_fields(field->message_type(), names);
  }
}

// What the conversion carries into the typed records; each is checked by value below.
const std::set<std::string> kConverted = {
    "pluginv2.PluginContext.orgId",
    "pluginv2.PluginContext.dataSourceInstanceSettings",
    "pluginv2.DataSourceInstanceSettings.uid",
    "pluginv2.DataSourceInstanceSettings.lastUpdatedMS",
    "pluginv2.DataSourceInstanceSettings.jsonData",
    "pluginv2.DataSourceInstanceSettings.decryptedSecureJsonData",
    "pluginv2.DataSourceInstanceSettings.DecryptedSecureJsonDataEntry.key",
    "pluginv2.DataSourceInstanceSettings.DecryptedSecureJsonDataEntry.value",
    "pluginv2.QueryDataRequest.pluginContext",
    "pluginv2.QueryDataRequest.queries",
    "pluginv2.DataQuery.refId",
    "pluginv2.DataQuery.maxDataPoints",
    "pluginv2.DataQuery.intervalMS",
    "pluginv2.DataQuery.timeRange",
    "pluginv2.DataQuery.json",
    "pluginv2.TimeRange.fromEpochMS",
    "pluginv2.TimeRange.toEpochMS",
    "pluginv2.CheckHealthRequest.pluginContext",
    "pluginv2.CollectMetricsRequest.pluginContext",
    "pluginv2.CallResourceRequest.pluginContext",
    "pluginv2.CallResourceRequest.method",
    "pluginv2.CallResourceRequest.url",
    "pluginv2.CallResourceRequest.headers",
    "pluginv2.CallResourceRequest.body",
    "pluginv2.CallResourceRequest.HeadersEntry.key",
    "pluginv2.CallResourceRequest.HeadersEntry.value",
    "pluginv2.StringList.values",
};

// What the plugin has no use for and the conversion leaves out on purpose.
const std::set<std::string> kNotCarried = {
    "pluginv2.PluginContext.pluginId",
    "pluginv2.PluginContext.user",
    "pluginv2.User.login",
    "pluginv2.User.name",
    "pluginv2.User.email",
    "pluginv2.User.role",
    "pluginv2.PluginContext.appInstanceSettings",
    "pluginv2.AppInstanceSettings.jsonData",
    "pluginv2.AppInstanceSettings.decryptedSecureJsonData",
    "pluginv2.AppInstanceSettings.DecryptedSecureJsonDataEntry.key",
    "pluginv2.AppInstanceSettings.DecryptedSecureJsonDataEntry.value",
    "pluginv2.AppInstanceSettings.lastUpdatedMS",
    "pluginv2.AppInstanceSettings.apiVersion",
    "pluginv2.PluginContext.grafanaConfig",
    "pluginv2.PluginContext.GrafanaConfigEntry.key",
    "pluginv2.PluginContext.GrafanaConfigEntry.value",
    "pluginv2.PluginContext.pluginVersion",
    "pluginv2.PluginContext.userAgent",
    "pluginv2.PluginContext.apiVersion",
    "pluginv2.PluginContext.namespace",
    "pluginv2.DataSourceInstanceSettings.id",
    "pluginv2.DataSourceInstanceSettings.name",
    "pluginv2.DataSourceInstanceSettings.url",
    "pluginv2.DataSourceInstanceSettings.user",
    "pluginv2.DataSourceInstanceSettings.database",
    "pluginv2.DataSourceInstanceSettings.basicAuthEnabled",
    "pluginv2.DataSourceInstanceSettings.basicAuthUser",
    "pluginv2.DataSourceInstanceSettings.apiVersion",
    "pluginv2.QueryDataRequest.headers",
    "pluginv2.QueryDataRequest.HeadersEntry.key",
    "pluginv2.QueryDataRequest.HeadersEntry.value",
    "pluginv2.QueryDataRequest.format",
    "pluginv2.DataQuery.queryType",
    "pluginv2.CheckHealthRequest.headers",
    "pluginv2.CheckHealthRequest.HeadersEntry.key",
    "pluginv2.CheckHealthRequest.HeadersEntry.value",
    "pluginv2.CallResourceRequest.path",
};

TEST(RequestConversionTest, EveryHostFieldIsConvertedOrDeliberatelyLeftOut) {
  // Shared by the four request types: the fields of PluginContext are expanded on the first visit
  // and skipped on the later ones.
  std::set<std::string> fields;
  collect_fields(pluginv2::QueryDataRequest::descriptor(), fields);
  collect_fields(pluginv2::CheckHealthRequest::descriptor(), fields);
  collect_fields(pluginv2::CollectMetricsRequest::descriptor(), fields);
  collect_fields(pluginv2::CallResourceRequest::descriptor(), fields);
  for (const std::string& field : fields) {
    // The two lookups must differ, which means exactly one set holds the name. True with true
    // (listed twice) and false with false (listed nowhere) both fail, so a new schema field needs
    // a decision before this passes.
    EXPECT_TRUE(kConverted.contains(field) != kNotCarried.contains(field))
        << field << " is neither converted nor listed as left out (or is both)";
  }
  // The reverse check: an entry whose field was renamed or removed in the schema fails here, so
  // the sets cannot keep names that no longer exist.
  for (const std::string& field : kConverted) EXPECT_TRUE(fields.contains(field)) << "stale entry " << field;
  for (const std::string& field : kNotCarried) EXPECT_TRUE(fields.contains(field)) << "stale entry " << field;
}

// Compares a source context with its converted form by value. The source must have a data source
// set. A fatal assertion here returns from this helper only, and the calling test continues.
void expect_context_converted(const pluginv2::PluginContext& proto, const PluginContext<RecordingModel>& context) {
  const auto& settings = proto.datasourceinstancesettings();
  EXPECT_EQ(context.org_id, proto.orgid());
  ASSERT_TRUE(context.data_source.has_value());
  const auto& ds = *context.data_source;
  EXPECT_EQ(ds.uid, settings.uid());
  EXPECT_EQ(ds.last_updated.time_since_epoch(), std::chrono::milliseconds(settings.lastupdatedms()));
  // The document is expected twice: as raw text in the record and, on the next line, as what
  // read_settings was given. The two are equal only for a non-empty document; an empty one reaches
  // the reader as {}.
  EXPECT_EQ(ds.json_data, settings.jsondata());
  EXPECT_EQ(ds.settings.document, settings.jsondata());
  // Equal sizes together with the lookup of each source key below prove that the converted map has
  // no extra entry.
  ASSERT_EQ(ds.decrypted_secure_json_data.size(), static_cast<std::size_t>(settings.decryptedsecurejsondata_size()));
  for (const auto& [key, value] : settings.decryptedsecurejsondata()) {
    EXPECT_EQ(ds.decrypted_secure_json_data.at(key), value);
  }
  // The secrets reader gets the whole map as one JSON object, so its input is rebuilt here with
  // the same helper from the converted map.
  EXPECT_EQ(ds.secrets.document, secure_settings_json(ds.decrypted_secure_json_data));
}

TEST(RequestConversionTest, QueryDataCarriesEveryConvertedField) {
  pluginv2::QueryDataRequest proto;
  int counter = 0;
  fill_every_field(proto, counter);
  // Conversion is expected to succeed because the filled numbers are small and positive and the
  // filled texts never contain the word the readers refuse.
  auto request = convert_query_data_request<RecordingModel>(proto);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  expect_context_converted(proto.plugincontext(), request->plugin_context);
  // fill_every_field adds two elements to a repeated field, which is where the two queries come
  // from.
  ASSERT_EQ(request->queries.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& in = proto.queries(i);
    const auto& out = request->queries[static_cast<std::size_t>(i)];
    EXPECT_EQ(out.ref_id, in.refid());
    EXPECT_EQ(out.max_data_points, in.maxdatapoints());
    EXPECT_EQ(out.interval, std::chrono::milliseconds(in.intervalms()));
    EXPECT_EQ(out.time_range.from.time_since_epoch(), std::chrono::milliseconds(in.timerange().fromepochms()));
    EXPECT_EQ(out.time_range.to.time_since_epoch(), std::chrono::milliseconds(in.timerange().toepochms()));
    EXPECT_EQ(out.json, in.json());
    EXPECT_EQ(out.query.document, in.json());
  }
}

TEST(RequestConversionTest, DiagnosticsRequestsCarryThePluginContext) {
  pluginv2::CheckHealthRequest health;
  pluginv2::CollectMetricsRequest metrics;
  // The counter runs on from one message to the next, so the two contexts hold different texts and
  // numbers and cannot be confused unnoticed.
  int counter = 0;
  fill_every_field(health, counter);
  fill_every_field(metrics, counter);
  auto converted_health = convert_check_health_request<RecordingModel>(health);
  auto converted_metrics = convert_collect_metrics_request<RecordingModel>(metrics);
  ASSERT_TRUE(converted_health.has_value());
  ASSERT_TRUE(converted_metrics.has_value());
  expect_context_converted(health.plugincontext(), converted_health->plugin_context);
  expect_context_converted(metrics.plugincontext(), converted_metrics->plugin_context);
}

TEST(RequestConversionTest, CallResourceCarriesEveryConvertedField) {
  pluginv2::CallResourceRequest proto;
  int counter = 0;
  fill_every_field(proto, counter);
  auto request = convert_call_resource_request<RecordingModel>(proto);
  ASSERT_TRUE(request.has_value());
  expect_context_converted(proto.plugincontext(), request->plugin_context);
  EXPECT_EQ(request->method, proto.method());
  // The conversion puts a slash in front of the URL, so a filled text such as v9 is expected back
  // as /v9.
  EXPECT_EQ(request->url, "/" + proto.url());
  EXPECT_EQ(request->body, proto.body());
  ASSERT_EQ(request->headers.size(), static_cast<std::size_t>(proto.headers_size()));
  for (const auto& [name, values] : proto.headers()) {
    // Copying the protobuf list into a vector makes the order of a header's values count as well
    // as their contents.
    EXPECT_EQ(request->headers.at(name), std::vector<std::string>(values.values().begin(), values.values().end()));
  }
}

TEST(RequestConversionTest, AbsentDataSourceStaysAbsentAndRunsNoReader) {
  pluginv2::CheckHealthRequest proto;
  // The data source stays absent because its mutable accessor is never called; calling it would
  // create the submessage even with no field set.
  proto.mutable_plugincontext()->set_orgid(7);
  auto request = convert_check_health_request<RecordingModel>(proto);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->plugin_context.org_id, 7);
  EXPECT_FALSE(request->plugin_context.data_source.has_value());
}

TEST(RequestConversionTest, EmptyDocumentsReachTheReadersAsTheEmptyObject) {
  pluginv2::QueryDataRequest proto;
  // Setting the uid makes the data source present while its document and its secrets map stay
  // empty.
  proto.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_uid("u");
  proto.add_queries()->set_refid("A");
  auto request = convert_query_data_request<RecordingModel>(proto);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->plugin_context.data_source->settings.document, "{}");
  EXPECT_EQ(request->plugin_context.data_source->secrets.document, "{}");
  EXPECT_EQ(request->queries.at(0).query.document, "{}");
  // The empty object is put in for the reader only. The record's raw text stays empty, so a
  // handler can still see that the host sent nothing.
  EXPECT_TRUE(request->queries.at(0).json.empty());
}

TEST(RequestConversionTest, SecureSettingsBecomeAnObjectInKeyByteOrder) {
  // Byte order puts capitals first: B is 0x42, a is 0x61 and b is 0x62, whatever order the entries
  // are given in. The quote inside a value is escaped, and an empty value keeps its key.
  EXPECT_EQ(secure_settings_json({{"b", "2"}, {"B", "x\"y"}, {"a", ""}}), R"({"B":"x\"y","a":"","b":"2"})");
  EXPECT_EQ(secure_settings_json({}), "{}");
}

// One way to spoil a valid request, with the text the refusal must contain. The name becomes part
// of the test's name, so it must be unique among the cases and use only letters, digits or
// underscores.
struct RefusalCase {
  const char* name;
  // Edits the prepared request in place, just before it is converted.
  std::function<void(pluginv2::QueryDataRequest&)> corrupt;
  const char* expected_text;
};

class ReaderRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReaderRefusalTest, RefusesTheWholeCall) {
  pluginv2::QueryDataRequest proto;
  auto& settings = *proto.mutable_plugincontext()->mutable_datasourceinstancesettings();
  settings.set_uid("u");
  settings.set_jsondata("{}");
  // Two queries with different ids let a case spoil one of them and check that the error names it:
  // spoiling index 1 must blame query B.
  for (const char* ref_id : {"A", "B"}) {
    auto& query = *proto.add_queries();
    query.set_refid(ref_id);
    query.set_json("{}");
  }
  // Applied last, so that it overwrites the values set above and is the only difference between
  // one case and another.
  GetParam().corrupt(proto);
  auto request = convert_query_data_request<RecordingModel>(proto);
  // One refused part leaves no partial request, even when the other query is valid.
  ASSERT_FALSE(request.has_value());
  EXPECT_NE(request.error().message.find(GetParam().expected_text), std::string::npos) << request.error().message;
}

// Where a reader refuses, the expected text is the conversion's prefix followed by the reader's
// own words, as in "invalid query B: bad query". The time and interval cases name no reader text,
// because the number itself is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderRefusalTest,
    ::testing::Values(RefusalCase{"Settings",
                                  [](auto& r) {
                                    r.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_jsondata(
                                        "refuse");
                                  },
                                  "invalid data source settings: bad settings"},
                      RefusalCase{"Secrets",
                                  [](auto& r) {
                                    (*r.mutable_plugincontext()
                                          ->mutable_datasourceinstancesettings()
                                          ->mutable_decryptedsecurejsondata())["k"] = "refuse";
                                  },
                                  "invalid secure settings: bad secrets"},
                      RefusalCase{"SecondQuery", [](auto& r) { r.mutable_queries(1)->set_json("refuse"); },
                                  "invalid query B: bad query"},
                      RefusalCase{"LastUpdatedOutOfRange",
                                  [](auto& r) {
                                    // This many milliseconds is over 100 billion days, while the
                                    // last day calendar_time_from_epoch_ms accepts is number
                                    // 95,026,236.
                                    r.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_lastupdatedms(
                                        std::numeric_limits<std::int64_t>::max());
                                  },
                                  "invalid last-updated time"},
                      RefusalCase{"NegativeInterval", [](auto& r) { r.mutable_queries(0)->set_intervalms(-1); },
                                  "invalid interval of query A"}),
    [](const auto& info) { return info.param.name; });

// Each target's range reaches the handler as the host sent it, whatever its size: the
// handler refuses that one target, and the others still run.
TEST(RequestConversionTest, EveryTimeRangeReachesTheHandlerUnchanged) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // A range ending past 2262, the widest possible span, the same span reversed, and one that
  // starts just before the epoch. The first end is 9.3e18 when counted in nanoseconds, above the
  // int64 limit of about 9.22e18, so a conversion through nanoseconds would overflow.
  const std::pair<std::int64_t, std::int64_t> ranges[] = {
      {1'700'000'000'000, 9'300'000'000'000}, {kMin, kMax}, {kMax, kMin}, {-1, 0}};
  pluginv2::QueryDataRequest proto;
  for (const auto& [from, to] : ranges) {
    auto& query = *proto.add_queries();
    query.mutable_timerange()->set_fromepochms(from);
    query.mutable_timerange()->set_toepochms(to);
  }
  auto request = convert_query_data_request<RecordingModel>(proto);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  ASSERT_EQ(request->queries.size(), std::size(ranges));
  for (std::size_t i = 0; i < std::size(ranges); ++i) {
    // Results are matched by position, as the queries carry no ref id. Comparing raw counts also
    // requires the time points to tick in milliseconds; a finer tick would give a different
    // number.
    EXPECT_EQ(request->queries[i].time_range.from.time_since_epoch().count(), ranges[i].first);
    EXPECT_EQ(request->queries[i].time_range.to.time_since_epoch().count(), ranges[i].second);
  }
}

TEST(RequestConversionTest, SecretsAreReadBeforeSettings) {
  pluginv2::CheckHealthRequest proto;
  auto& settings = *proto.mutable_plugincontext()->mutable_datasourceinstancesettings();
  // Both documents are spoiled, so the reader that runs first decides the error. Finding "secure
  // settings" in it shows that the secrets came first, as the text for the other document is
  // "invalid data source settings".
  settings.set_jsondata("refuse");
  (*settings.mutable_decryptedsecurejsondata())["k"] = "refuse";
  auto request = convert_check_health_request<RecordingModel>(proto);
  ASSERT_FALSE(request.has_value());
  EXPECT_NE(request.error().message.find("secure settings"), std::string::npos);
}

TEST(ResourceUrlTest, GetsTheLeadingSlashTheHostLeavesOut) {
  const std::pair<const char*, const char*> cases[] = {
      {"metrics?x=1", "/metrics?x=1"},
      {"labels", "/labels"},
      {"", "/"},
      {"a/b?x=1&y=2", "/a/b?x=1&y=2"},
  };
  // The slash goes in front of the whole text, query string included, and an empty URL becomes a
  // lone slash.
  for (const auto& [host, expected] : cases) EXPECT_EQ(resource_url(host), expected) << host;
}

TEST(TimeConversionTest, MillisecondsBecomeExactInstantsAndDurations) {
  // The last millisecond of 1969 is a valid time: a negative value is neither refused nor taken to
  // mean unset.
  EXPECT_EQ(calendar_time_from_epoch_ms(-1)->time_since_epoch(), std::chrono::milliseconds(-1));
  EXPECT_EQ(calendar_time_from_epoch_ms(1'700'000'000'123)->time_since_epoch(),
            std::chrono::milliseconds(1'700'000'000'123));
  // After 2262 (past nanoseconds) is still a date-time; a day outside the calendar is not.
  EXPECT_EQ(calendar_time_from_epoch_ms(9'300'000'000'000)->time_since_epoch(),
            std::chrono::milliseconds(9'300'000'000'000));
  // 24 * 60 * 60 * 1000; the limits below are day numbers counted from the epoch, scaled by this.
  constexpr std::int64_t kMsPerDay = 86'400'000;
  // 262142-12-31 and -262143-01-01, the calendar's last and first days.
  constexpr std::int64_t kLastDay = 95'026'236;
  constexpr std::int64_t kFirstDay = -96'465'292;
  // The last day is valid through its final millisecond, one before the next day starts:
  // 95,026,237 * 86,400,000 - 1 = 8,210,266,876,799,999. One millisecond more is refused.
  EXPECT_TRUE(calendar_time_from_epoch_ms((kLastDay + 1) * kMsPerDay - 1).has_value());
  EXPECT_FALSE(calendar_time_from_epoch_ms((kLastDay + 1) * kMsPerDay).has_value());
  // The first day is valid from its opening millisecond, so this end needs no extra day; one
  // millisecond earlier is refused.
  EXPECT_TRUE(calendar_time_from_epoch_ms(kFirstDay * kMsPerDay).has_value());
  EXPECT_FALSE(calendar_time_from_epoch_ms(kFirstDay * kMsPerDay - 1).has_value());
  EXPECT_FALSE(calendar_time_from_epoch_ms(std::numeric_limits<std::int64_t>::min()).has_value());
  EXPECT_EQ(*interval_from_ms(0), std::chrono::nanoseconds(0));
  EXPECT_EQ(*interval_from_ms(1500), std::chrono::milliseconds(1500));
  // Scaled to nanoseconds this would exceed int64 a million times over, and it has to be refused
  // instead of wrapping to some other interval.
  EXPECT_FALSE(interval_from_ms(std::numeric_limits<std::int64_t>::max()).has_value());
}

}  // namespace
}  // namespace platform::backend
