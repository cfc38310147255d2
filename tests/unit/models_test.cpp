/*
 * Table-driven tests for the two model-list parsers, which take a raw response body and return an
 * optional list of model names. Each case pairs a body with the expected result and compares the
 * whole optional, so both order and presence are checked. The cases fix which fields supply names,
 * first-seen order, case-sensitive de-duplication and case-insensitive keys. Any malformed,
 * wrongly typed or nameless body must give nullopt rather than a partial list.
 */
#include "engines/models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qaro::engines {
namespace {

using Names = std::vector<std::string>;

// A case with no usable names expects nullopt. No table here ever expects an empty Names list.
struct ModelsCase {
  const char* name;
  std::string body;
  std::optional<Names> want;
};

// For this parser, "data" entries give only their id and "models" entries give id, falling back to
// name. Data entries come first. Empty strings and null values are skipped, and a repeat keeps
// only its first position. One value of the wrong type fails the whole body, even after good
// entries have already been read.
TEST(Models, OpenAiStyleLists) {
  const ModelsCase cases[] = {
      {"data ids in order", R"({"object":"list","data":[{"id":"b","object":"model"},{"id":"a"}]})", Names{"b", "a"}},
      {"data, then models by id else name, deduplicated",
       R"({"data":[{"id":"a"},{"id":"a"},{"id":""}],"models":[{"name":"b"},{"id":"a","name":"z"}]})", Names{"a", "b"}},
      {"models only", R"({"models":[{"id":"x","name":"y"},{"name":"y"},{"id":"","name":""}]})", Names{"x", "y"}},
      {"duplicates are case-sensitive", R"({"data":[{"id":"M"},{"id":"m"},{"id":"M"}]})", Names{"M", "m"}},
      {"keys without regard to case", R"({"DATA":[{"ID":"a"}],"Models":[{"Name":"b"}]})", Names{"a", "b"}},
      {"data entries ignore name", R"({"data":[{"name":"n"}]})", std::nullopt},
      {"null entries and members", R"({"data":[null,{"id":null},{"id":"a"}],"models":null})", Names{"a"}},
      {"unknown keys of any type", R"({"data":[{"id":"a","created":1,"owned_by":{"x":[1]},"meta":[true]}],"x":5})",
       Names{"a"}},
      {"later duplicate key wins", R"({"data":[{"id":"a","id":"b"}]})", Names{"b"}},
      {"no names", R"({"data":[],"models":[]})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"null document", "null", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
      {"empty body", "", std::nullopt},
      {"trailing data", R"({"data":[{"id":"a"}]} x)", std::nullopt},
      {"id of wrong type", R"({"data":[{"id":5}]})", std::nullopt},
      {"data as object", R"({"data":{}})", std::nullopt},
      {"entry as text", R"({"data":["a"]})", std::nullopt},
      {"name of wrong type after good data", R"({"data":[{"id":"a"}],"models":[{"name":[]}]})", std::nullopt},
      {"top level array", R"([{"id":"a"}])", std::nullopt},
  };
  for (const ModelsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals checks presence first and then the full list, so an extra, missing or
    // reordered name fails the case.
    EXPECT_EQ(parseModels(c.body), c.want);
  }
}

// For the tag-list parser, "model" wins over "name", and an empty model falls back to name. For
// example {"model":"","name":"n3"} gives "n3". "id" and the top-level "data" array are ignored,
// and only the "models" array is read.
TEST(Models, OllamaTagLists) {
  const ModelsCase cases[] = {
      {"model else name",
       R"({"models":[{"name":"n1","model":"m1","size":5,"details":{"family":"x"}},{"name":"n2"},{"model":"","name":"n3"}]})",
       Names{"m1", "n2", "n3"}},
      {"duplicates dropped", R"({"models":[{"model":"a"},{"name":"a"},{"model":"b"}]})", Names{"a", "b"}},
      {"id is not a name here", R"({"models":[{"id":"a"}]})", std::nullopt},
      {"data is ignored", R"({"data":[{"id":"a"}],"models":[{"name":"b"}]})", Names{"b"}},
      {"no models", R"({"models":[]})", std::nullopt},
      {"wrong type", R"({"models":[{"model":1}]})", std::nullopt},
      {"models as object", R"({"models":{"name":"a"}})", std::nullopt},
      {"not JSON", "404 page not found", std::nullopt},
  };
  for (const ModelsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseOllamaModels(c.body), c.want);
  }
}

}  // namespace
}  // namespace qaro::engines
