// The UI store endpoints: JSON texts stored and answered verbatim, the order
// of checks, the error texts and the statistics.
#include <gtest/gtest.h>

#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/storage/ui_stores.h"

using namespace tarnova;
using http::TestClient;

namespace {

class UIStoreApi : public ::testing::Test {
 protected:
  void SetUp() override {
    app = api::build_app(false);
    client = std::make_unique<TestClient>(*app);
  }
  std::string detail(const http::TestResponse& r) { return std::string(r.json().at("detail").as_string()); }

  std::unique_ptr<http::Application> app;
  std::unique_ptr<TestClient> client;
};

TEST_F(UIStoreApi, StoreReadReplaceDelete) {
  const std::string first = R"({"data":"{\"theme\": \"dark\",  \"n\": [1, 2.50]}"})";
  auto r = client->post("/ui-store/prefs", first);
  ASSERT_EQ(r.status, 201) << r.body;
  // The text comes back exactly as sent, white space and number spelling included.
  EXPECT_EQ(r.body, R"({"key":"prefs","data":"{\"theme\": \"dark\",  \"n\": [1, 2.50]}"})");
  EXPECT_EQ(client->get("/ui-store/prefs").body, r.body);
  r = client->post("/ui-store/prefs", R"({"data": "[]"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(client->get("/ui-store/prefs").body, R"({"key":"prefs","data":"[]"})");
  r = client->put("/ui-store/prefs", R"({"data": "null"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"key":"prefs","data":"null"})");

  EXPECT_EQ(client->del("/ui-store/prefs").status, 204);
  r = client->get("/ui-store/prefs");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "UI data with key 'prefs' not found");
  EXPECT_EQ(client->del("/ui-store/prefs").status, 404);
}

TEST_F(UIStoreApi, WhatCountsAsJson) {
  struct Case {
    std::string data;  // as it appears inside the request's JSON text
    bool accepted;
  };
  const Case cases[] = {
      {R"(42)", true},          {R"(\"text\")", true},     {R"(true)", true},
      {R"( {\"a\": 1} \n)", true}, {R"(NaN)", true},         {R"([Infinity, -Infinity])", true},
      {R"()", false},           {R"({)", false},           {R"({\"a\": 1} x)", false},
      {R"([1,])", false},       {R"(nan)", false},         {R"('single')", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto r = client->post("/ui-store/k", R"({"data": ")" + c.data + R"("})");
    if (c.accepted) {
      EXPECT_EQ(r.status, 201) << r.body;
    } else {
      ASSERT_EQ(r.status, 400) << r.body;
      const std::string d = detail(r);
      EXPECT_EQ(d.rfind("Invalid JSON string: ", 0), 0u) << d;
      EXPECT_NE(d.find("line 1 column"), std::string::npos) << d;
    }
  }
  auto r = client->post("/ui-store/k", R"({"data": "{\n  \"a\": }"})");
  EXPECT_EQ(detail(r), "Invalid JSON string: Expecting value: line 2 column 8 (char 9)");
}

TEST_F(UIStoreApi, OrderOfChecksAndRequestValidation) {
  // PUT looks the key up before it reads the JSON.
  auto r = client->put("/ui-store/missing", R"({"data": "{"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "UI data with key 'missing' not found");
  for (const char* body : {R"({})", R"({"data": 42})", R"([])", R"(not json)"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(client->post("/ui-store/k", body).status, 422);
  }
  EXPECT_EQ(client->get("/ui-store/").body, R"({"keys":[]})");
  // A key longer than the database holds is refused rather than lost at the next restart.
  r = client->post("/ui-store/" + std::string(256, 'k'), R"({"data": "1"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(client->post("/ui-store/" + std::string(255, 'k'), R"({"data": "1"})").status, 201);
}

TEST_F(UIStoreApi, KeysStatisticsAndClearing) {
  EXPECT_EQ(client->post("/ui-store/stats", R"({"data": "123"})").status, 201);
  EXPECT_EQ(client->post("/ui-store/b", R"({"data": "\"é\""})").status, 201);  // three characters
  EXPECT_EQ(client->post("/ui-store/a", R"({"data": "[10]"})").status, 201);
  EXPECT_EQ(client->post("/ui-store/stats", R"({"data": "1234"})").status, 201);  // keeps its place
  EXPECT_EQ(client->get("/ui-store/").body, R"({"keys":["stats","b","a"]})");
  // A key named stats is one segment; the statistics are two.
  EXPECT_EQ(client->get("/ui-store/stats").body, R"({"key":"stats","data":"1234"})");
  EXPECT_EQ(client->get("/ui-store/stats/info").body, R"({"total_entries":3,"total_size_bytes":11})");
  EXPECT_EQ(client->del("/ui-store/").status, 204);
  EXPECT_EQ(client->get("/ui-store/stats/info").body, R"({"total_entries":0,"total_size_bytes":0})");
}

}  // namespace
