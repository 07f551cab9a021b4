/*
 * Loads every rules file a Quick run needs into one ProductRules, in this order: the catalogue
 * schema, the catalogue checked against it, the planner policy checked against the catalogue, the
 * normalization table, the classifier policy and the envelope schema. The first failure throws.
 */
#include "brisvane_bench/quick/product_rules.h"

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/envelope.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// Fails now, naming the missing member, rather than in the middle of a run.
std::shared_ptr<const NormalizationTable> load_normalization(const fs::path& file) {
  std::shared_ptr<const NormalizationTable> table = NormalizationTable::load(file);
  // These calls' results are discarded; they run only so that a missing member throws here, at
  // load time.
  table->version();
  for (const char* kind : {"os", "arch", "vendor"}) table->normalize(kind, Json("UNKNOWN"));
  return table;
}

}  // namespace

ProductRules load_product_rules(const fs::path& data_root) {
  const Json catalogue_schema =
      parse_json(read_file(data_root / artifacts::kCatalogueSchemaPath));
  artifacts::Catalogue catalogue = artifacts::parse_catalogue_with_schema(
      read_file(data_root / artifacts::kCataloguePath), catalogue_schema);
  // Needs the parsed catalogue, so it must come after it.
  PlannerPolicy planner_policy = load_policy(catalogue, data_root / PLANNER_POLICY_FILE);
  std::shared_ptr<const NormalizationTable> normalization =
      load_normalization(data_root / CAPABILITY_NORMALIZATION_FILE);
  // Unlike the other files, this path is built here below policies/.
  ClassifierPolicy classifier_policy =
      load_classifier_policy(data_root / "policies" / std::string(CLASSIFIER_POLICY_FILE));
  // A reference into the process-wide schema cache, kept as a non-owning pointer in ProductRules.
  const jsonschema::Schema& envelope_schema =
      evidence::load_envelope_schema(data_root / evidence::ENVELOPE_SCHEMA_FILE);
  return ProductRules{std::move(catalogue), std::move(planner_policy), std::move(classifier_policy),
                      std::move(normalization), &envelope_schema};
}

}  // namespace brisvane
