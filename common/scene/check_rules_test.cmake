# Runs gen_rules.cmake against altered copies of the label rows and checks which pass:
#
#   cmake -DRULES=<rules.tsv> -DLABELS_SQL=<15_labels.sql> -DGEN=<gen_rules.cmake>
#         -DWORK=<scratch folder> -P check_rules_test.cmake
#
# The rows as they are and the rows with 268 spelt like the rule ("potter's wheel") pass; any
# other text, a missing row, an extra row or a moved id fails.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(READ "${LABELS_SQL}" _sql)
set(_faults "")

set(_n 0)
# One case: its name, the expected outcome (PASS or FAIL), a text of the rows and what replaces
# it (an empty text: the rows unchanged).
function(run_case name want from to)
  math(EXPR _n "${_n} + 1")
  set(_n ${_n} PARENT_SCOPE)
  set(_text "${_sql}")
  if(NOT from STREQUAL "")
    string(FIND "${_text}" "${from}" _at)
    if(_at EQUAL -1)
      set(_faults "${_faults}\n${name}: the rows hold no '${from}'" PARENT_SCOPE)
      return()
    endif()
    string(REPLACE "${from}" "${to}" _text "${_text}")
  endif()
  file(WRITE "${WORK}/${_n}.sql" "${_text}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DRULES=${RULES} -DLABELS_SQL=${WORK}/${_n}.sql
            -DOUT=${WORK}/${_n}.cpp -P "${GEN}"
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(_rc EQUAL 0)
    set(_got PASS)
  else()
    set(_got FAIL)
  endif()
  message(STATUS "${name}: ${_got}")
  if(NOT _got STREQUAL want)
    set(_faults "${_faults}\n${name}: ${_got}, expected ${want}\n${_err}" PARENT_SCOPE)
  endif()
endfunction()

run_case("unchanged" PASS "" "")
run_case("row 268 as the rule spells it" PASS "(268,'potter wheel'," "(268,'potter''s wheel',")
run_case("row 268 with another text" FAIL "(268,'potter wheel'," "(268,'potters wheel',")
run_case("another row differs" FAIL "(267,'portrait'," "(267,'portraits',")
run_case("first row differs" FAIL "(1,'abacus'," "(1,'Abacus',")
run_case("last row differs" FAIL "(399,'zebra'," "(399,'zebra ',")
run_case("two rows swapped" FAIL "(397,'wood','树林'),\n(398,'worm','蠕虫')"
         "(397,'worm','蠕虫'),\n(398,'wood','树林')")
run_case("last row missing" FAIL ",\n(399,'zebra','斑马');" ";")
run_case("an extra row" FAIL "(399,'zebra','斑马');" "(399,'zebra','斑马'),\n(400,'zoo','动物园');")
run_case("an id out of step" FAIL "(2,'acorn'," "(3,'acorn',")
if(_faults)
  message(FATAL_ERROR "${_faults}")
endif()
