#pragma once

#include "base/Expected.hpp"
#include "ml/MLError.hpp"
#include "ml/Model.hpp"
#include "ml/ModelConfiguration.hpp"

#include <filesystem>
#include <memory>

namespace quillo::ml {

// Opens a compiled model folder ("encoder": its header and memory-mapped weights) and
// returns the network it holds as a model with the engine's feature names. A folder that is
// missing, damaged or holds weights that do not fit its network gives a clear error.
Expected<std::shared_ptr<Model>, MLError> loadModel(const std::filesystem::path& folder,
                                                    const ModelConfiguration& configuration);

} // namespace quillo::ml
