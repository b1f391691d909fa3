// The rule table itself, behind the lookups of scene.h: not for use outside this package (its
// tests excepted).
#pragma once

#include "common/scene/scene.h"

namespace dirod::scene::detail {

// A new map holding every rule of the table, inserted one by one in ascending byte order of
// class name. Generated from rules.tsv (gen_rules.cmake) into the build folder.
LabelRules fillRules();

// The table of the process, filled once on first use; never written again.
const LabelRules& rules();

}  // namespace dirod::scene::detail
