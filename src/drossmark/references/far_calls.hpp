#pragma once
// The reads the reference map makes in a region the scan does not cover, for the dry-run plan.
#include <string>
#include <vector>

#include "drossmark/core/rehearsal.hpp"
#include "drossmark/references/source_table.hpp"

namespace drossmark::references {

// The reads made in a region for a candidate of these types in another region (what that region's
// services can name of it), as ReferenceMap::usage makes them, declared as source_calls declares them:
// none for a type only its own region's resources name, none of a service not offered there.
std::vector<core::rehearsal::ApiCallDescriptor> far_source_calls(const std::vector<ResourceType>& types,
                                                                 const std::string& region);

}  // namespace drossmark::references
