#pragma once
// Configuration section `file_storage`.

#include <string>

namespace internal::storage {

struct FileStorageConfig {
  // Directory of hostConfig.json, org.json and installDone.json. Not created
  // by the store: start-up arranges for it to exist.
  std::string data_path;
};

}  // namespace internal::storage
