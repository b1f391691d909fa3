# Turns the scene-label rule table into C++ and checks its label numbering against the
# built-in rows of the `label` table.
#
#   cmake -DRULES=<rules.tsv> -DLABELS_SQL=<15_labels.sql> -DOUT=<generated .cpp> -P gen_rules.cmake
#
# rules.tsv: a header line, then one rule a line, tab-separated: class name, label (empty for
# none), threshold (a decimal such as 0.35), categories (up to three, comma-separated), priority.
# Class names must be distinct and in ascending byte order.
#
# The numbering: every rule's label text (its label, or its class name when the label is
# empty), each distinct text once, in ascending byte order, numbered from 1. The scene
# labelling computes the same numbering at start-up and stores those numbers as label ids, so
# the schema's rows must carry the same ids with the same texts. One difference is known and
# kept: the row 268 reads "potter wheel" where the numbering has "potter's wheel" (ids, not
# texts, join the two sides). Any other difference, or another number of rows, ends the build.
cmake_minimum_required(VERSION 3.25)

set(_header "class\tlabel\tthreshold\tcategories\tpriority")
set(_known_id 268)
set(_known_rule_text "potter's wheel")
set(_known_row_text "potter wheel")

function(fail msg)
  message(FATAL_ERROR "scene rules: ${msg}")
endfunction()

# ---- the rules ---------------------------------------------------------------------------------
file(READ "${RULES}" _text)
if(_text MATCHES "[;\\\\\"\\[\\]\r]")
  fail("${RULES} holds a character the table never uses (; \\ \" [ ] or CR)")
endif()
string(REGEX REPLACE "\n$" "" _text "${_text}")
string(REPLACE "\n" ";" _lines "${_text}")
list(POP_FRONT _lines _first)
if(NOT _first STREQUAL _header)
  fail("${RULES}: the first line must be the header: ${_header}")
endif()

set(_word "[a-z0-9'-]+( [a-z0-9'-]+)*")
set(_rows "")
set(_texts "")
set(_previous "")
set(_lineno 1)
foreach(_line IN LISTS _lines)
  math(EXPR _lineno "${_lineno} + 1")
  string(REPLACE "\t" ";" _f "${_line}")
  list(LENGTH _f _n)
  if(NOT _n EQUAL 5)
    fail("${RULES}:${_lineno}: ${_n} fields, expected 5")
  endif()
  list(GET _f 0 _class)
  list(GET _f 1 _label)
  list(GET _f 2 _threshold)
  list(GET _f 3 _cats)
  list(GET _f 4 _priority)
  if(NOT _class MATCHES "^${_word}$")
    fail("${RULES}:${_lineno}: class name '${_class}' is not lower-case words")
  endif()
  if(NOT _label STREQUAL "" AND NOT _label MATCHES "^${_word}$")
    fail("${RULES}:${_lineno}: label '${_label}' is not lower-case words")
  endif()
  if(NOT _threshold MATCHES "^[0-9]+\\.[0-9]+$")
    fail("${RULES}:${_lineno}: threshold '${_threshold}' is not a decimal")
  endif()
  if(NOT _priority MATCHES "^-?[0-9]+$")
    fail("${RULES}:${_lineno}: priority '${_priority}' is not an integer")
  endif()
  if(NOT _previous STREQUAL "" AND NOT _previous STRLESS _class)
    fail("${RULES}:${_lineno}: '${_class}' is not after '${_previous}'")
  endif()
  set(_previous "${_class}")
  set(_catcode "")
  if(NOT _cats STREQUAL "")
    string(REPLACE "," ";" _catlist "${_cats}")
    list(LENGTH _catlist _nc)
    if(_nc GREATER 3)
      fail("${RULES}:${_lineno}: ${_nc} categories, at most 3")
    endif()
    foreach(_c IN LISTS _catlist)
      if(NOT _c MATCHES "^${_word}$")
        fail("${RULES}:${_lineno}: category '${_c}' is not lower-case words")
      endif()
      list(APPEND _catcode "\"${_c}\"")
    endforeach()
    list(JOIN _catcode ", " _catcode)
  endif()
  string(APPEND _rows "    {\"${_class}\", \"${_label}\", ${_threshold}f, {${_catcode}}, ${_priority}},\n")
  if(_label STREQUAL "")
    list(APPEND _texts "${_class}")
  else()
    list(APPEND _texts "${_label}")
  endif()
endforeach()
list(LENGTH _lines _rule_count)
list(REMOVE_DUPLICATES _texts)
list(SORT _texts COMPARE STRING)
list(LENGTH _texts _text_count)

# ---- the schema's label rows -------------------------------------------------------------------
file(STRINGS "${LABELS_SQL}" _sql_rows ENCODING UTF-8 REGEX "^\\([0-9]+,'")
list(LENGTH _sql_rows _row_count)
if(NOT _row_count EQUAL _text_count)
  fail("${LABELS_SQL} inserts ${_row_count} label rows; the rules number ${_text_count} label texts")
endif()
set(_id 0)
foreach(_row IN LISTS _sql_rows)
  math(EXPR _id "${_id} + 1")
  if(NOT _row MATCHES "^\\(([0-9]+),'((''|[^'])*)',")
    fail("${LABELS_SQL}: cannot read the label row ${_row}")
  endif()
  set(_row_id "${CMAKE_MATCH_1}")
  string(REPLACE "''" "'" _row_text "${CMAKE_MATCH_2}")
  math(EXPR _want "${_id} - 1")
  list(GET _texts ${_want} _rule_text)
  if(NOT _row_id EQUAL _id)
    fail("${LABELS_SQL}: row ${_id} has the id ${_row_id}")
  endif()
  if(_row_text STREQUAL _rule_text)
    continue()
  endif()
  if(_id EQUAL _known_id AND _rule_text STREQUAL _known_rule_text
     AND _row_text STREQUAL _known_row_text)
    continue()
  endif()
  fail("label ${_id} is '${_rule_text}' in ${RULES} but '${_row_text}' in ${LABELS_SQL}")
endforeach()

# ---- the source --------------------------------------------------------------------------------
set(_src "// Generated by common/scene/gen_rules.cmake from common/scene/rules.tsv: do not edit.
#include <array>
#include <cstddef>
#include <string_view>

#include \"common/scene/rules.h\"

namespace dirod::scene::detail {

namespace {

struct Row {
  std::string_view className;
  std::string_view label;
  float threshold;
  std::array<std::string_view, 3> categories;
  int priority;
};

// ${_rule_count} rules in ascending byte order of class name.
constexpr Row kRows[] = {
${_rows}};

}  // namespace

LabelRules fillRules() {
  LabelRules table;
  table.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    LabelRule rule{std::string(r.label), r.threshold, {}, r.priority};
    for (std::string_view c : r.categories) {
      if (!c.empty()) rule.Categories.emplace_back(c);
    }
    table.emplace(std::string(r.className), std::move(rule));
  }
  return table;
}

}  // namespace dirod::scene::detail
")
# Rewrite only on change, so that an unchanged table does not rebuild its dependants.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _src)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_src}")
