/*
 * Checks how handler results turn into the host's protobuf responses, by building records in
 * memory and reading back what to_protobuf returns. Query results are keyed by ref id, each with
 * its own status, and a frame is decoded again to check its bytes. The health conversion can
 * refuse its input, so its tests look for a value first, while the query, metrics and resource
 * conversions return a message directly.
 */
#include <gtest/gtest.h>

#include "backend/arrow_ipc.hpp"
#include "backend/conversion.hpp"
#include "testing/arrow/read_frame.hpp"

namespace platform::backend {
namespace {

Frame numbers_frame() { return Frame{"numbers", {{"value", Float64Column{1.5, 2.5}, {}}}, std::nullopt}; }

// Builds a frame with one column of two rows and one of a single row, which the encoder refuses;
// the tests use it to provoke an encoding failure.
Frame unequal_frame() {
  return Frame{"bad", {{"a", Float64Column{1, 2}, {}}, {"b", Float64Column{1}, {}}}, std::nullopt};
}

TEST(QueryDataResponseConversionTest, GivesEachRefIdTheStatusOfItsResult) {
  QueryDataResponse response;
  response.results.push_back(DataResponse{"ok", {numbers_frame(), numbers_frame()}});
  // The last member picks the status: false gives 502 and true, two lines on, gives 400.
  response.results.push_back(std::unexpected(QueryError{"failed", "target failed", false}));
  response.results.push_back(std::unexpected(QueryError{"client", "bad request", true}));
  // A good frame precedes the bad one. The expected 500 with no frames shows that the part already
  // encodable is dropped, so the host never gets half a result.
  response.results.push_back(DataResponse{"unencodable", {numbers_frame(), unequal_frame()}});
  // A result without frames is still a success: status 200 and no error text.
  response.results.push_back(DataResponse{"empty", {}});

  const pluginv2::QueryDataResponse proto = to_protobuf(response);
  ASSERT_EQ(proto.responses_size(), 5);

  struct Expected {
    const char* ref_id;
    int status;
    int frames;
    bool has_error;
  };
  for (const Expected& e :
       {Expected{"ok", 200, 2, false}, Expected{"failed", 502, 0, true}, Expected{"client", 400, 0, true},
        Expected{"unencodable", 500, 0, true}, Expected{"empty", 200, 0, false}}) {
    const pluginv2::DataResponse& entry = proto.responses().at(e.ref_id);
    EXPECT_EQ(entry.status(), e.status) << e.ref_id;
    EXPECT_EQ(entry.frames_size(), e.frames) << e.ref_id;
    EXPECT_EQ(!entry.error().empty(), e.has_error) << e.ref_id;
    // The format is set on failed entries too, not only on those with frames.
    EXPECT_EQ(entry.format(), pluginv2::ARROW) << e.ref_id;
  }
  EXPECT_EQ(proto.responses().at("failed").error(), "target failed");
  EXPECT_EQ(proto.responses().at("client").error(), "bad request");
}

TEST(QueryDataResponseConversionTest, FramesAreArrowFilesUnderTheirRefId) {
  QueryDataResponse response;
  response.results.push_back(DataResponse{"A", {numbers_frame()}});
  const auto proto = to_protobuf(response);
  auto decoded = testing::arrow::read_frame(proto.responses().at("A").frames(0));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->name, "numbers");
  // The frame itself has no ref id; it is taken from the result that holds the frame and written
  // into the encoded bytes.
  EXPECT_EQ(decoded->ref_id, "A");
  ASSERT_EQ(decoded->fields.size(), 1u);
  EXPECT_EQ(decoded->fields[0].values, (std::vector<testing::arrow::Value>{1.5, 2.5}));
}

TEST(QueryDataResponseConversionTest, AnEncodingFailureCarriesTheEncodersText) {
  QueryDataResponse response;
  response.results.push_back(DataResponse{"A", {unequal_frame()}});
  const auto proto = to_protobuf(response);
  // Running the encoder on the same frame and ref id yields the expected text, so rewording its
  // message does not break this test.
  const auto expected = encode_arrow_ipc(unequal_frame(), "A");
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(proto.responses().at("A").error(), expected.error());
}

TEST(QueryDataResponseConversionTest, ALaterResultForTheSameRefIdWins) {
  QueryDataResponse response;
  response.results.push_back(std::unexpected(QueryError{"A", "first"}));
  // The responses form a map keyed by ref id, so two results for A leave one entry, and the second
  // replaces the first.
  response.results.push_back(std::unexpected(QueryError{"A", "second"}));
  const auto proto = to_protobuf(response);
  ASSERT_EQ(proto.responses_size(), 1);
  EXPECT_EQ(proto.responses().at("A").error(), "second");
}

TEST(CheckHealthResponseConversionTest, CarriesStatusMessageAndDetailsInTheHostsForms) {
  // Null details are sent as empty bytes, not as the text null.
  CheckHealthResponse ok{HealthStatus::ok, "fine", nullptr};
  auto proto = to_protobuf(ok);
  ASSERT_TRUE(proto.has_value());
  EXPECT_EQ(proto->status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(proto->message(), "fine");
  EXPECT_TRUE(proto->jsondetails().empty());

  CheckHealthResponse error{HealthStatus::error, "broken", {{"z", 1}, {"a", "x"}}};
  proto = to_protobuf(error);
  ASSERT_TRUE(proto.has_value());
  EXPECT_EQ(proto->status(), pluginv2::CheckHealthResponse::ERROR);
  // The keys come out sorted because nlohmann's default object is an ordered map: z was given
  // first but follows a.
  EXPECT_EQ(proto->jsondetails(), R"({"a":"x","z":1})");

  // A response in which nothing was set must not claim to be healthy.
  EXPECT_EQ(to_protobuf(CheckHealthResponse{})->status(), pluginv2::CheckHealthResponse::UNKNOWN);
}

TEST(CheckHealthResponseConversionTest, RefusesDetailsTheHostCannotRead) {
  // An array, a string and a number are all valid JSON, but none is an object, so the conversion
  // returns an error.
  for (const nlohmann::json& details : {nlohmann::json::array({1}), nlohmann::json("text"), nlohmann::json(3)}) {
    CheckHealthResponse response{HealthStatus::ok, "m", details};
    EXPECT_FALSE(to_protobuf(response).has_value()) << details.dump();
  }
}

TEST(CollectMetricsResponseConversionTest, HasNoPayload) {
  EXPECT_FALSE(to_protobuf(CollectMetricsResponse{}).has_metrics());
}

TEST(CallResourceResponseConversionTest, GroupsHeaderValuesInOrder) {
  CallResourceResponse response{
      201, {{"content-type", "application/json"}, {"x-a", "1"}, {"x-a", "2"}}, std::string("b\0dy", 4)};
  const auto proto = to_protobuf(response);
  EXPECT_EQ(proto.code(), 201);
  // The length is given because the body contains a NUL byte; without it the string would end
  // after the b.
  EXPECT_EQ(proto.body(), std::string("b\0dy", 4));
  // Three header pairs become two entries, since both x-a values join one list.
  ASSERT_EQ(proto.headers_size(), 2);
  EXPECT_EQ(proto.headers().at("content-type").values_size(), 1);
  ASSERT_EQ(proto.headers().at("x-a").values_size(), 2);
  EXPECT_EQ(proto.headers().at("x-a").values(0), "1");
  EXPECT_EQ(proto.headers().at("x-a").values(1), "2");
}

TEST(ResourceErrorResponseTest, IsTheJsonErrorObject) {
  const auto response = resource_error_response(404, "Resource not found");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.headers, (ResourceResponseHeaders{{"content-type", "application/json"}}));
  EXPECT_EQ(response.body, R"({"error":"Resource not found"})");
  // A quote in the message is escaped, so the body remains valid JSON.
  EXPECT_EQ(resource_error_response(502, "a\"b").body, R"({"error":"a\"b"})");
}

}  // namespace
}  // namespace platform::backend
