// Scene labels in the database: links from a user's assets to the built-in scene labels, made
// from the classes of the client's image classifier, and the per-user questions the albums by
// scene ask.
//
// Every function runs inside the caller's InQuery (or, for the three queries, InRead) step with
// its transaction and returns database failures unchanged; the step decides about rollback.
// Every value is a bound parameter.
//
// Thread safety: no state; a Tx only on its step's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/types/metadata.h"

namespace dirod::scene {

// One label of one user.
struct Summary {
  std::int64_t ID = 0;  // the label id
  std::string Label;
  std::int64_t AssetCount = 0;  // the user's assets linked to it
};

// Links asset `assetID` to the label of class `className` (exact match in the rule table) when
// `probability` reaches the rule's threshold (equal passes). No rule, a rule without label, a
// probability below the threshold or a label without id store nothing and succeed (debug lines
// name why, but for the rule without label). An existing link stays as it is (its confidence
// and time too). Fails only when the insert fails.
common::Error AssociateAssetWithSceneLabel(dbx::Tx& tx, std::int64_t assetID,
                                           std::string_view className, float probability);

// One page (offset page * limit) of the user's assets linked to label `labelID`, highest asset
// id first, as asset names ("12.jpg"). A row whose extension id has no text is skipped with a
// warning.
common::Result<std::vector<std::string>> ListAssetNames(dbx::Tx& tx, std::int64_t userID,
                                                        std::int64_t labelID, std::int64_t page,
                                                        std::int64_t limit);

// The labels the user's assets carry, by label id, each with its number of the user's assets.
// Labels without such assets are left out.
common::Result<std::vector<Summary>> GetScenesByUser(dbx::Tx& tx, std::int64_t userID);

// The user's still images (extension ids 1, 2 and 12: JPEG and WebP) linked to label
// `labelID`: with a count above 0 the `count` newest (highest id first), with 0 all of them in
// no fixed order. A row whose extension id has no text fails the whole call.
common::Result<std::vector<std::string>> GetAssetsInScene(dbx::Tx& tx, std::int64_t userID,
                                                          std::int64_t labelID, std::int64_t count);

// ---- Intake of a client's scene records ----------------------------------------------------

// What a list of records says about the scene of one asset.
struct SceneClasses {
  std::string Classes;    // classifier classes separated by commas; empty: none
  float Probability = 0;  // the probability of all of them; 0: none or not a number
};

// Over the records of category "scene" with a non-empty value, in list order: a name
// containing "vision.classify.label" gives the classes text, else a name containing
// "vision.classify.confi" gives the probability (a 32-bit decimal float; a value that is not one
// gives 0). The last record of each kind wins. Give it the records of one asset.
SceneClasses parseSceneFromMetadatas(const std::vector<types::Metadata>& records);

// Links asset `assetID` to the label of each comma-separated class of `classes` (blanks around
// a class removed) with AssociateAssetWithSceneLabel, in order; the first failure ends the loop
// and is returned. Callers run it only when the classes are not empty and the probability is
// not 0.
common::Error processMetadatasScene(dbx::Tx& tx, std::int64_t assetID, std::string_view classes,
                                    float probability);

}  // namespace dirod::scene
