// Python faces of the page-index operations.
#include "pageindex_python.hpp"

#include <string_view>

#include "pageindex/frontmatter.hpp"
#include "pageindex/tree.hpp"
#include "python/convert.hpp"
#include "python/faces.hpp"
#include "python/structure_py.hpp"

namespace velmora::py {

using pageindex::PageIndexConfig;

// An argument that is not present gives the default config; otherwise argument i's JSON form goes
// to PageIndexConfig::from_value.
PageIndexConfig config_arg(Args& a, std::size_t i) {
  if (!a.present(i)) return PageIndexConfig{};
  return PageIndexConfig::from_value(a.json(i));
}

namespace faces {

PyObject* md_to_tree(PyObject*, Args& a) {
  const std::string_view markdown = a.str(0);
  const std::string_view source_path = a.str(1);
  const PageIndexConfig config = config_arg(a, 2);
  const pageindex::FlatStructure flat = pageindex::md_to_flat(markdown, source_path, config);
  // `flat` holds views into `markdown`, borrowed from argument 0, so it is converted here while
  // that argument is alive.
  return check(flat_index_to_py(flat, a.get(0), markdown));
}

PyObject* parse_frontmatter_fields(PyObject*, Args& a) {
  const std::string_view content = a.str(0);
  auto fields = pageindex::parse_frontmatter_fields(content);
  // When no fields can be parsed, the result is None rather than an empty list.
  if (!fields) Py_RETURN_NONE;
  return check(value_to_py(Json(std::move(*fields))));
}

PyObject* frontmatter_field(PyObject*, Args& a) {
  const std::string_view content = a.str(0);
  const std::string_view key = a.str(1);
  // The content is wrapped as a JSON string for the lookup; a missing or null value becomes None.
  auto value = pageindex::frontmatter_field(Json(std::string(content)), key);
  if (!value || value->is_null()) Py_RETURN_NONE;
  return check(value_to_py(*value));
}

}  // namespace faces

}  // namespace velmora::py
