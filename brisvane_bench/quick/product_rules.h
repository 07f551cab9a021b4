// The product rules a Quick run applies, loaded once by the command before
// the run starts and handed down, so a missing or broken rules file ends the
// command before any run directory exists instead of surfacing mid-run.
#ifndef BRISVANE_QUICK_PRODUCT_RULES_H_
#define BRISVANE_QUICK_PRODUCT_RULES_H_

#include <filesystem>
#include <memory>

#include "brisvane_bench/artifacts/catalogue.h"
#include "brisvane_bench/classify/quick_classifier.h"
#include "brisvane_bench/planner/capabilities.h"
#include "brisvane_bench/planner/policy.h"

namespace brisvane::jsonschema {
class Schema;
}

namespace brisvane {

// Immutable once loaded.
struct ProductRules {
  artifacts::Catalogue catalogue;  // checked against the catalogue schema
  PlannerPolicy planner_policy;    // checked against the catalogue
  ClassifierPolicy classifier_policy;
  std::shared_ptr<const NormalizationTable> normalization;
  // The envelope schema, compiled; owned by the process-wide schema cache.
  const jsonschema::Schema* envelope_schema = nullptr;
};

// Reads every rules file below |data_root|: the catalogue schema and the
// catalogue, the planner policy, the capability normalization table, the
// classifier policy and the envelope schema. Throws on the first file that
// is missing or broken, with a message that names it:
//   FileError, JsonError, CatalogueError, PolicyError, ValueError,
//   std::runtime_error (a normalization table lacking a member)
// and the catalogue's not-found error for a policy naming an unknown id.
ProductRules load_product_rules(const std::filesystem::path& data_root);

}  // namespace brisvane

#endif  // BRISVANE_QUICK_PRODUCT_RULES_H_
