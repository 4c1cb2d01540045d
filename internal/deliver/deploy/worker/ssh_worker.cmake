# The SSH worker's own libraries (see CMakeLists.txt beside this file).
target_link_libraries(internal_deliver_deploy_worker PUBLIC
  internal_command internal_storage internal_apierrors creator_message slog)
