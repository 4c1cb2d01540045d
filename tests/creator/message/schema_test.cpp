// Every message of the API model, checked field by field against the schema
// tables through the registered descriptors (so a typo in any schema file, a
// wrong number, type, label or JSON name, or a type missing from the
// registry fails here).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;

// One expected field of one message. Rows of a message follow its field declaration order, because
// the tests walk them against the registered descriptors in that order.
struct FieldRow {
  // Message name without the package; the tests prefix it with message. before the lookup.
  const char* message;
  // Declared field number, checked against the descriptor, not against the row's position.
  int number;
  // Field name as declared, which may be camelCase (sshPort) or snake_case (install_path).
  const char* name;
  const char* type;  // scalar name, or the full name of a message or enum type
  // True for a repeated field. No row describes a map, and the test also rejects any map field.
  bool repeated;
  // JSON name the descriptor reports: snake_case names turn into camelCase (install_path gives
  // installPath, pkg_name gives pkgName), while camelCase names stay as they are.
  const char* json_name;
};

// Rows for one message must keep the field declaration order but need not be next to each other,
// since each message's rows are counted separately. A message listed in kFiles with no row here,
// such as UploadOfflinePkgRequest, must have no fields at all. Message field types carry the
// package, as in message.Component; well-known types appear as google.protobuf.Struct or
// google.protobuf.Empty. Every ApiResponse message has the same layout (code, error, message,
// data), with data typed as the response it carries.
const FieldRow kFields[] = {
    {"Checker", 1, "host", "string", false, "host"},
    {"Checker", 2, "result", "bool", false, "result"},
    {"Checker", 3, "msg", "string", false, "msg"},
    {"Checker", 4, "subMsg", "string", false, "subMsg"},
    {"Component", 1, "name", "string", false, "name"},
    {"Component", 2, "version", "string", false, "version"},
    {"ComponentDownloadProgress", 1, "name", "string", false, "name"},
    {"ComponentDownloadProgress", 2, "version", "string", false, "version"},
    {"ComponentDownloadProgress", 3, "status", "int32", false, "status"},
    {"ComponentDownloadProgress", 4, "percent", "int32", false, "percent"},
    {"ComponentDownloadProgress", 5, "msg", "string", false, "msg"},
    {"Components", 1, "components", "message.Component", true, "components"},
    {"Creator", 1, "action", "message.Creator.Action", false, "action"},
    {"Creator", 2, "isOnline", "bool", false, "isOnline"},
    {"Dependency", 1, "name", "string", false, "name"},
    {"Dependency", 2, "version", "string", false, "version"},
    {"Dependency", 3, "editions", "string", true, "editions"},
    {"StartDependency", 1, "name", "string", false, "name"},
    {"StartDependency", 2, "editions", "string", true, "editions"},
    {"Service", 1, "name", "string", false, "name"},
    {"Service", 2, "port", "int32", false, "port"},
    {"DeployPkgVersion", 1, "name", "string", false, "name"},
    {"DeployPkgVersion", 2, "install_path", "string", false, "installPath"},
    {"DeployPkgVersion", 3, "version", "string", false, "version"},
    {"DeployPkgVersion", 4, "is_started", "bool", false, "isStarted"},
    {"DeployPkgVersion", 5, "service_list", "message.Service", true, "serviceList"},
    {"DeployPkgVersion", 6, "dependencies", "message.Dependency", true, "dependencies"},
    {"DeployPkgVersion", 7, "start_dependencies", "message.StartDependency", true, "startDependencies"},
    {"DeployVersionData", 1, "all_pkg", "message.DeployPkgVersion", true, "allPkg"},
    {"DeployVersionData", 2, "deploy_status", "google.protobuf.Struct", false, "deployStatus"},
    {"DeployVersionData", 3, "vantrel_info", "string", false, "vantrelInfo"},
    {"DeployVersionData", 4, "org", "int32", false, "org"},
    {"DeployVersion", 1, "org", "int32", false, "org"},
    {"DeployVersion", 2, "ip", "string", false, "ip"},
    {"DeployVersion", 3, "startTime", "int32", false, "startTime"},
    {"DeployVersion", 4, "endTime", "int32", false, "endTime"},
    {"DeployVersion", 5, "status", "string", false, "status"},
    {"DeployVersion", 6, "msg", "string", false, "msg"},
    {"DeployVersion", 7, "current", "int32", false, "current"},
    {"DeployVersion", 8, "total", "int32", false, "total"},
    {"DeployVersion", 9, "data", "message.DeployVersionData", false, "data"},
    {"DeployReport", 1, "org", "int32", false, "org"},
    {"DeployReport", 2, "ip", "string", false, "ip"},
    {"DeployReport", 3, "start_time", "int32", false, "startTime"},
    {"DeployReport", 4, "end_time", "int32", false, "endTime"},
    {"DeployReport", 5, "pkg_name", "string", false, "pkgName"},
    {"DeployReport", 6, "status", "string", false, "status"},
    {"DeployReport", 7, "msg", "string", false, "msg"},
    {"DeployReport", 8, "current", "int32", false, "current"},
    {"DeployReport", 9, "total", "int32", false, "total"},
    {"InstallInfo", 1, "nodeType", "int32", false, "nodeType"},
    {"InstallInfo", 2, "hosts", "string", true, "hosts"},
    {"InstallInfo", 3, "sshAuth", "message.InstallInfo.SshAuth", false, "sshAuth"},
    {"InstallInfo", 4, "sshPort", "int32", false, "sshPort"},
    {"InstallInfo", 5, "sshUsername", "string", false, "sshUsername"},
    {"InstallInfo", 6, "sshPassword", "string", false, "sshPassword"},
    {"InstallInfo", 7, "sshKeyfile", "string", false, "sshKeyfile"},
    {"InstallInfo", 8, "masterHost", "string", false, "masterHost"},
    {"InstallInfo", 9, "slaveHost", "string", false, "slaveHost"},
    {"PkgInfo", 1, "name", "string", false, "name"},
    {"PkgInfo", 2, "installPath", "string", false, "installPath"},
    {"PkgInfo", 3, "version", "string", false, "version"},
    {"PkgInfo", 4, "isStarted", "bool", false, "isStarted"},
    {"HostPkgInfoList", 1, "host", "string", false, "host"},
    {"HostPkgInfoList", 2, "pkgList", "message.PkgInfo", true, "pkgList"},
    {"UpgradePkg", 1, "name", "string", false, "name"},
    {"UpgradePkg", 2, "currentVersion", "string", false, "currentVersion"},
    {"UpgradePkg", 3, "version", "string", false, "version"},
    {"UpgradePkg", 4, "changeLog", "string", false, "changeLog"},
    {"Progress", 1, "status", "int32", false, "status"},
    {"Progress", 2, "msg", "string", false, "msg"},
    {"Progress", 3, "hostsProgress", "message.HostProgress", true, "hostsProgress"},
    {"HostProgress", 1, "status", "int32", false, "status"},
    {"HostProgress", 2, "msg", "string", false, "msg"},
    {"HostProgress", 3, "host", "string", false, "host"},
    {"HostProgress", 4, "totalPkgs", "int32", false, "totalPkgs"},
    {"HostProgress", 5, "donePkgs", "int32", false, "donePkgs"},
    {"HostProgress", 6, "failedPkgs", "int32", false, "failedPkgs"},
    {"HostProgress", 7, "packageProgresses", "message.PackageProgress", true, "packageProgresses"},
    {"PackageProgress", 1, "status", "int32", false, "status"},
    {"PackageProgress", 2, "msg", "string", false, "msg"},
    {"PackageProgress", 3, "name", "string", false, "name"},
    {"PackageProgress", 4, "version", "string", false, "version"},
    {"PackageProgress", 5, "installPath", "string", false, "installPath"},
    {"PackageProgress", 6, "group", "string", false, "group"},
    {"PackageProgress", 7, "startTime", "int32", false, "startTime"},
    {"PackageProgress", 8, "endTime", "int32", false, "endTime"},
    {"PackageProgress", 9, "action", "string", false, "action"},
    {"VantrelInfo", 1, "user", "string", false, "user"},
    {"VantrelInfo", 2, "password", "string", false, "password"},
    {"VantrelInfo", 3, "url", "string", false, "url"},
    {"CheckEnvRequest", 1, "creatorID", "string", false, "creatorID"},
    {"CreateCreatorRequest", 1, "creator", "message.Creator", false, "creator"},
    {"CreateDownloaderRequest", 1, "creatorID", "string", false, "creatorID"},
    {"CreateDownloaderRequest", 2, "components", "message.Components", false, "components"},
    {"CreateRunnerRequest", 1, "creatorID", "string", false, "creatorID"},
    {"DeployReportRequest", 1, "deployReport", "message.DeployReport", false, "deployReport"},
    {"DeployVersionRequest", 1, "deployVersion", "message.DeployVersion", false, "deployVersion"},
    {"EnterStageRequest", 1, "stage", "string", false, "stage"},
    {"ExtractOfflinePkgRequest", 1, "creatorID", "string", false, "creatorID"},
    {"GetDownloadProgressRequest", 1, "creatorID", "string", false, "creatorID"},
    {"GetDownloadProgressRequest", 2, "downloaderID", "string", false, "downloaderID"},
    {"GetRunnerProgressRequest", 1, "creatorID", "string", false, "creatorID"},
    {"GetRunnerProgressRequest", 2, "runnerID", "string", false, "runnerID"},
    {"GetUpgradePkgListRequest", 1, "creatorID", "string", false, "creatorID"},
    {"RetryDownloadComponentRequest", 1, "creatorID", "string", false, "creatorID"},
    {"RetryDownloadComponentRequest", 2, "downloaderID", "string", false, "downloaderID"},
    {"RetryDownloadComponentRequest", 3, "components", "message.Components", false, "components"},
    {"RetryRunnerRequest", 1, "creatorID", "string", false, "creatorID"},
    {"RetryRunnerRequest", 2, "runnerID", "string", false, "runnerID"},
    {"SubmitInstallInfoRequest", 1, "creatorID", "string", false, "creatorID"},
    {"SubmitInstallInfoRequest", 2, "installInfo", "message.InstallInfo", false, "installInfo"},
    {"TerminationCreatorRequest", 1, "creatorID", "string", false, "creatorID"},
    {"CheckEnvResponse", 1, "checklist", "message.Checker", true, "checklist"},
    {"CheckOnlineModeResponse", 1, "isOnline", "bool", false, "isOnline"},
    {"CheckOnlineModeResponse", 2, "msg", "string", false, "msg"},
    {"CreateCreatorResponse", 1, "creatorID", "string", false, "creatorID"},
    {"CreateDownloaderResponse", 1, "downloaderID", "string", false, "downloaderID"},
    {"CreateDownloaderResponse", 2, "components", "message.Component", true, "components"},
    {"CreateRunnerResponse", 1, "runnerID", "string", false, "runnerID"},
    {"ExtractOfflinePkgResponse", 1, "isValid", "bool", false, "isValid"},
    {"GatherPackagesInfoResponse", 1, "list", "message.HostPkgInfoList", true, "list"},
    {"GetDownloadProgressResponse", 1, "status", "int32", false, "status"},
    {"GetDownloadProgressResponse", 2, "components", "message.ComponentDownloadProgress", true, "components"},
    {"GetRunnerProgressResponse", 1, "progress", "message.Progress", false, "progress"},
    {"GetStatusesV2Response", 1, "isInstall", "bool", false, "isInstall"},
    {"GetStatusesV2Response", 2, "status", "message.GetStatusesV2Response.Status", false, "status"},
    {"GetStatusesV2Response", 3, "creatorId", "string", false, "creatorId"},
    {"GetStatusesV2Response", 4, "downloadId", "string", false, "downloadId"},
    {"GetStatusesV2Response", 5, "runnerId", "string", false, "runnerId"},
    {"GetStatusesV2Response", 6, "installDone", "bool", false, "installDone"},
    {"GetStatusesV2Response", 7, "isOnline", "bool", false, "isOnline"},
    {"GetUpgradePkgListResponse", 1, "components", "message.UpgradePkg", true, "components"},
    {"CheckEnvResponseApiResponse", 1, "code", "int32", false, "code"},
    {"CheckEnvResponseApiResponse", 2, "error", "string", false, "error"},
    {"CheckEnvResponseApiResponse", 3, "message", "string", false, "message"},
    {"CheckEnvResponseApiResponse", 4, "data", "message.CheckEnvResponse", false, "data"},
    {"CheckOnlineModeResponseApiResponse", 1, "code", "int32", false, "code"},
    {"CheckOnlineModeResponseApiResponse", 2, "error", "string", false, "error"},
    {"CheckOnlineModeResponseApiResponse", 3, "message", "string", false, "message"},
    {"CheckOnlineModeResponseApiResponse", 4, "data", "message.CheckOnlineModeResponse", false, "data"},
    {"CreateCreatorResponseApiResponse", 1, "code", "int32", false, "code"},
    {"CreateCreatorResponseApiResponse", 2, "error", "string", false, "error"},
    {"CreateCreatorResponseApiResponse", 3, "message", "string", false, "message"},
    {"CreateCreatorResponseApiResponse", 4, "data", "message.CreateCreatorResponse", false, "data"},
    {"CreateDownloaderResponseApiResponse", 1, "code", "int32", false, "code"},
    {"CreateDownloaderResponseApiResponse", 2, "error", "string", false, "error"},
    {"CreateDownloaderResponseApiResponse", 3, "message", "string", false, "message"},
    {"CreateDownloaderResponseApiResponse", 4, "data", "message.CreateDownloaderResponse", false, "data"},
    {"CreateRunnerResponseApiResponse", 1, "code", "int32", false, "code"},
    {"CreateRunnerResponseApiResponse", 2, "error", "string", false, "error"},
    {"CreateRunnerResponseApiResponse", 3, "message", "string", false, "message"},
    {"CreateRunnerResponseApiResponse", 4, "data", "message.CreateRunnerResponse", false, "data"},
    {"VantrelInfoApiResponse", 1, "code", "int32", false, "code"},
    {"VantrelInfoApiResponse", 2, "error", "string", false, "error"},
    {"VantrelInfoApiResponse", 3, "message", "string", false, "message"},
    {"VantrelInfoApiResponse", 4, "data", "message.VantrelInfo", false, "data"},
    {"EmptyApiResponse", 1, "code", "int32", false, "code"},
    {"EmptyApiResponse", 2, "error", "string", false, "error"},
    {"EmptyApiResponse", 3, "message", "string", false, "message"},
    {"EmptyApiResponse", 4, "data", "google.protobuf.Empty", false, "data"},
    {"ExtractOfflinePkgResponseApiResponse", 1, "code", "int32", false, "code"},
    {"ExtractOfflinePkgResponseApiResponse", 2, "error", "string", false, "error"},
    {"ExtractOfflinePkgResponseApiResponse", 3, "message", "string", false, "message"},
    {"ExtractOfflinePkgResponseApiResponse", 4, "data", "message.ExtractOfflinePkgResponse", false, "data"},
    {"GatherPackagesInfoResponseApiResponse", 1, "code", "int32", false, "code"},
    {"GatherPackagesInfoResponseApiResponse", 2, "error", "string", false, "error"},
    {"GatherPackagesInfoResponseApiResponse", 3, "message", "string", false, "message"},
    {"GatherPackagesInfoResponseApiResponse", 4, "data", "message.GatherPackagesInfoResponse", false, "data"},
    {"GetDownloadProgressResponseApiResponse", 1, "code", "int32", false, "code"},
    {"GetDownloadProgressResponseApiResponse", 2, "error", "string", false, "error"},
    {"GetDownloadProgressResponseApiResponse", 3, "message", "string", false, "message"},
    {"GetDownloadProgressResponseApiResponse", 4, "data", "message.GetDownloadProgressResponse", false, "data"},
    {"GetRunnerProgressResponseApiResponse", 1, "code", "int32", false, "code"},
    {"GetRunnerProgressResponseApiResponse", 2, "error", "string", false, "error"},
    {"GetRunnerProgressResponseApiResponse", 3, "message", "string", false, "message"},
    {"GetRunnerProgressResponseApiResponse", 4, "data", "message.GetRunnerProgressResponse", false, "data"},
    {"GetStatusesV2ResponseApiResponse", 1, "code", "int32", false, "code"},
    {"GetStatusesV2ResponseApiResponse", 2, "error", "string", false, "error"},
    {"GetStatusesV2ResponseApiResponse", 3, "message", "string", false, "message"},
    {"GetStatusesV2ResponseApiResponse", 4, "data", "message.GetStatusesV2Response", false, "data"},
    {"GetUpgradePkgListResponseApiResponse", 1, "code", "int32", false, "code"},
    {"GetUpgradePkgListResponseApiResponse", 2, "error", "string", false, "error"},
    {"GetUpgradePkgListResponseApiResponse", 3, "message", "string", false, "message"},
    {"GetUpgradePkgListResponseApiResponse", 4, "data", "message.GetUpgradePkgListResponse", false, "data"},
    {"FeedbackApiResponse", 1, "code", "int32", false, "code"},
    {"FeedbackApiResponse", 2, "error", "string", false, "error"},
    {"FeedbackApiResponse", 3, "message", "string", false, "message"},
    {"FeedbackApiResponse", 4, "data", "message.Feedback", false, "data"},
    {"Feedback", 1, "eventId", "string", false, "eventId"},
    {"Feedback", 2, "install", "bool", false, "install"},
    {"Feedback", 3, "org", "int32", false, "org"},
    {"Feedback", 4, "startTime", "int32", false, "startTime"},
    {"Feedback", 5, "endTime", "int32", false, "endTime"},
    {"Feedback", 6, "details", "google.protobuf.Struct", false, "details"},
};

// Where one message must be declared: the path of its file in the registry.
struct FileRow {
  const char* message;
  const char* file;
};

// 62 rows: 60 files under creator/message and 2 under feedback/message. This list is also the set
// of messages whose field count is checked, so a message absent here is not checked for fields
// beyond its rows.
const FileRow kFiles[] = {
    {"Checker", "creator/message/checker.proto"},
    {"Component", "creator/message/component.proto"},
    {"ComponentDownloadProgress", "creator/message/component_download_progress.proto"},
    {"Components", "creator/message/components.proto"},
    {"Creator", "creator/message/creator.proto"},
    {"Dependency", "creator/message/dependency.proto"},
    {"StartDependency", "creator/message/start_dependency.proto"},
    {"Service", "creator/message/service.proto"},
    {"DeployPkgVersion", "creator/message/deploy_pkg_version.proto"},
    {"DeployVersionData", "creator/message/deploy_version_data.proto"},
    {"DeployVersion", "creator/message/deploy_version.proto"},
    {"DeployReport", "creator/message/deploy_report.proto"},
    {"InstallInfo", "creator/message/install_info.proto"},
    {"PkgInfo", "creator/message/pkg_info.proto"},
    {"HostPkgInfoList", "creator/message/host_pkg_info_list.proto"},
    {"UpgradePkg", "creator/message/upgrade_pkg.proto"},
    {"Progress", "creator/message/progress.proto"},
    {"HostProgress", "creator/message/host_progress.proto"},
    {"PackageProgress", "creator/message/package_progress.proto"},
    {"VantrelInfo", "creator/message/vantrel_info.proto"},
    {"CheckEnvRequest", "creator/message/check_env_request.proto"},
    {"CreateCreatorRequest", "creator/message/create_creator_request.proto"},
    {"CreateDownloaderRequest", "creator/message/create_downloader_request.proto"},
    {"CreateRunnerRequest", "creator/message/create_runner_request.proto"},
    {"DeployReportRequest", "creator/message/deploy_report_request.proto"},
    {"DeployVersionRequest", "creator/message/deploy_version_request.proto"},
    {"EnterStageRequest", "creator/message/enter_stage.proto"},
    {"ExtractOfflinePkgRequest", "creator/message/extract_offline_pkg_request.proto"},
    {"GetDownloadProgressRequest", "creator/message/get_download_progress_request.proto"},
    {"GetRunnerProgressRequest", "creator/message/get_runner_progress_request.proto"},
    {"GetUpgradePkgListRequest", "creator/message/get_upgrade_pkg_list_request.proto"},
    {"RetryDownloadComponentRequest", "creator/message/retry_download_component_request.proto"},
    {"RetryRunnerRequest", "creator/message/retry_runner_request.proto"},
    {"SubmitInstallInfoRequest", "creator/message/submit_install_info_request.proto"},
    {"TerminationCreatorRequest", "creator/message/termination_creator_request.proto"},
    {"UploadOfflinePkgRequest", "creator/message/upload_offline_pkg_request.proto"},
    {"CheckEnvResponse", "creator/message/check_env_response.proto"},
    {"CheckOnlineModeResponse", "creator/message/check_online_mode_response.proto"},
    {"CreateCreatorResponse", "creator/message/create_creator_response.proto"},
    {"CreateDownloaderResponse", "creator/message/create_downloader_response.proto"},
    {"CreateRunnerResponse", "creator/message/create_runner_response.proto"},
    {"ExtractOfflinePkgResponse", "creator/message/extract_offline_pkg_response.proto"},
    {"GatherPackagesInfoResponse", "creator/message/gather_packages_info_response.proto"},
    {"GetDownloadProgressResponse", "creator/message/get_download_progress_response.proto"},
    {"GetRunnerProgressResponse", "creator/message/get_runner_progress_response.proto"},
    {"GetStatusesV2Response", "creator/message/get_statuses_v2_response.proto"},
    {"GetUpgradePkgListResponse", "creator/message/get_upgrade_pkg_list_response.proto"},
    {"CheckEnvResponseApiResponse", "creator/message/check_env_response_api_response.proto"},
    {"CheckOnlineModeResponseApiResponse", "creator/message/check_online_mode_response_api_response.proto"},
    {"CreateCreatorResponseApiResponse", "creator/message/create_creator_response_api_response.proto"},
    {"CreateDownloaderResponseApiResponse", "creator/message/create_downloader_response_api_response.proto"},
    {"CreateRunnerResponseApiResponse", "creator/message/create_runner_response_api_response.proto"},
    {"VantrelInfoApiResponse", "creator/message/vantrel_info_api_response.proto"},
    {"EmptyApiResponse", "creator/message/empty_api_response.proto"},
    {"ExtractOfflinePkgResponseApiResponse", "creator/message/extract_offline_pkg_response_api_response.proto"},
    {"GatherPackagesInfoResponseApiResponse", "creator/message/gather_packages_info_response_api_response.proto"},
    {"GetDownloadProgressResponseApiResponse", "creator/message/get_download_progress_response_api_response.proto"},
    {"GetRunnerProgressResponseApiResponse", "creator/message/get_runner_progress_response_api_response.proto"},
    {"GetStatusesV2ResponseApiResponse", "creator/message/get_statuses_v2_response_api_response.proto"},
    {"GetUpgradePkgListResponseApiResponse", "creator/message/get_upgrade_pkg_list_response_api_response.proto"},
    {"FeedbackApiResponse", "feedback/message/feedback_api_response.proto"},
    {"Feedback", "feedback/message/feedback.proto"},
};

// Looks up a message by full name, for example message.Checker, in the pool of descriptors
// compiled into the binary; returns null when no such type is registered.
const pb::Descriptor* Find(const std::string& name) {
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
}

// Type as written in the tables: the full name for message and enum fields, the scalar name such
// as int32 or bool otherwise.
std::string TypeName(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE: return f->message_type()->full_name();
    case pb::FieldDescriptor::TYPE_ENUM: return f->enum_type()->full_name();
    default: return f->type_name();
  }
}

// For each row the message must exist and sit in the listed file. That file must be in package
// message, use proto3 syntax, declare exactly one top-level message and set no file options. The
// message must have no nested messages and no oneofs.
TEST(SchemaTest, EveryMessageLiesInItsOwnFileOfPackageMessage) {
  // The table size is pinned, so adding or dropping a row without updating this count fails.
  EXPECT_EQ(std::size(kFiles), 62u);
  int in_creator = 0;
  for (const FileRow& row : kFiles) {
    SCOPED_TRACE(row.message);
    // Each row is looked up under the package prefix message., so a message declared in another
    // package, or not registered, gives null and stops the test.
    const pb::Descriptor* d = Find(std::string("message.") + row.message);
    ASSERT_NE(d, nullptr);
    const pb::FileDescriptor* file = d->file();
    EXPECT_EQ(file->name(), row.file);
    EXPECT_EQ(file->package(), "message");
    // Only proto3 files pass; a file without a syntax line counts as proto2 and fails.
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // One message per file is what lets each row name a file of its own.
    EXPECT_EQ(file->message_type_count(), 1);
    // A serialized size of 0 means no file option is set at all.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << "file options";
    // Nested enums are allowed, as Creator.Action shows; nested messages are not.
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    // Counts files under creator/message: 60 of the 62, the other two being the feedback files.
    in_creator += std::string(row.file).starts_with("creator/message/");
  }
  EXPECT_EQ(in_creator, 60);
}

// Pairs each row of kFields with the next field of its message in declaration order. Compares
// number, name, type, repeated label, map flag and JSON name. Then, for every message in kFiles,
// the descriptor's field count must equal the rows seen, so a field absent from the table fails
// too.
TEST(SchemaTest, FieldsMatchNumberNameTypeLabelAndJsonName) {
  std::map<std::string, int> per_message;
  for (const FieldRow& row : kFields) {
    // Tags every failure in this iteration with Message.field, for example DeployReport.pkg_name.
    SCOPED_TRACE(std::string(row.message) + "." + row.name);
    const pb::Descriptor* d = Find(std::string("message.") + row.message);
    ASSERT_NE(d, nullptr);
    // index is the row's position among the rows of the same message so far: Checker's four rows
    // take indices 0 to 3. operator[] starts each new message at 0.
    const int index = per_message[row.message]++;
    // Stops the test before field(index) is read past the end when the table lists more fields
    // than the message declares.
    ASSERT_LT(index, d->field_count());
    const pb::FieldDescriptor* f = d->field(index);  // declaration order
    EXPECT_EQ(f->number(), row.number);
    EXPECT_EQ(f->name(), row.name);
    // For message and enum fields this compares full names, so a field typed with a same-named
    // type from another package fails.
    EXPECT_EQ(TypeName(f), row.type);
    EXPECT_EQ(f->is_repeated(), row.repeated);
    EXPECT_FALSE(f->is_map());
    // json_name is whatever the descriptor holds, derived or set in the schema; either way it must
    // match the row.
    EXPECT_EQ(f->json_name(), row.json_name);
  }
  for (const FileRow& row : kFiles) {
    // per_message[...] inserts 0 for a message with no rows, so such a message must declare no
    // fields.
    EXPECT_EQ(Find(std::string("message.") + row.message)->field_count(), per_message[row.message]) << row.message;
  }
}

// Each enum must have exactly these names, numbered 0, 1, 2, … in listing order; for Status that
// makes none equal 3.
TEST(SchemaTest, EnumsHaveTheirValuesInOrder) {
  const std::map<std::string, std::vector<std::string>> enums = {
      {"message.Creator.Action", {"install", "upgrade"}},
      {"message.GetStatusesV2Response.Status", {"env_check", "get_pkg", "deploy", "none"}},
      {"message.InstallInfo.SshAuth", {"password", "keyfile"}},
  };
  for (const auto& [name, values] : enums) {
    // Enums are looked up by full name, so a renamed enum, or one moved out of its message, gives
    // null.
    const pb::EnumDescriptor* e = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr) << name;
    // Asserting the count first keeps values[i] from being read past its end in the loop.
    ASSERT_EQ(e->value_count(), int(values.size())) << name;
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), values[i]) << name;
      EXPECT_EQ(e->value(i)->number(), i) << name;
    }
  }
}

// First checks the listed files for their exact import list in order. Then, for every message in
// kFiles, the import count must equal the number of distinct files its message-typed fields come
// from.
TEST(SchemaTest, FilesImportExactlyWhatTheirFieldsUseInTheGivenOrder) {
  // DeployPkgVersion imports start_dependency, then dependency, then service, the reverse of its
  // field order, which lists service first; Checker imports nothing.
  const std::map<std::string, std::vector<std::string>> imports = {
      {"message.DeployPkgVersion",
       {"creator/message/start_dependency.proto", "creator/message/dependency.proto", "creator/message/service.proto"}},
      {"message.DeployVersionData", {"creator/message/deploy_pkg_version.proto", "google/protobuf/struct.proto"}},
      {"message.EmptyApiResponse", {"google/protobuf/empty.proto"}},
      {"message.FeedbackApiResponse", {"feedback/message/feedback.proto"}},
      {"message.Feedback", {"google/protobuf/struct.proto"}},
      {"message.CreateCreatorRequest", {"creator/message/creator.proto"}},
      {"message.Checker", {}},
  };
  for (const auto& [name, want] : imports) {
    const pb::FileDescriptor* file = Find(name)->file();
    std::vector<std::string> got;
    // dependency(i) follows the order of the import lines in the file, which is why the order in
    // the map matters.
    for (int i = 0; i < file->dependency_count(); ++i) got.push_back(file->dependency(i)->name());
    EXPECT_EQ(got, want) << name;
  }
  // Elsewhere: one import per distinct message type used, none otherwise.
  for (const FileRow& row : kFiles) {
    const pb::Descriptor* d = Find(std::string("message.") + row.message);
    // used holds file names without duplicates, so two fields whose types come from one file count
    // once.
    std::vector<std::string> used;
    for (int i = 0; i < d->field_count(); ++i) {
      // message_type() is null for scalar and enum fields, so only message-typed fields count. The
      // enums used here are nested in their own message and need no import.
      if (const pb::Descriptor* t = d->field(i)->message_type()) {
        if (std::find(used.begin(), used.end(), t->file()->name()) == used.end()) used.push_back(t->file()->name());
      }
    }
    // DeployVersionData uses DeployPkgVersion and google.protobuf.Struct, so it must import
    // exactly two files; an extra import makes the count differ.
    EXPECT_EQ(d->file()->dependency_count(), int(used.size())) << row.message;
  }
}

// The shared envelope kitweb.ApiResponse lives in response.proto with fields 1 to 4: code, error,
// message, and data typed as google.protobuf.Any. The typed envelopes in kFields instead give data
// the concrete response type.
TEST(SchemaTest, GenericEnvelopeIsRegisteredUnderKitweb) {
  // The envelope is in package kitweb, not message, and its file name has no directory part.
  const pb::Descriptor* d = Find("kitweb.ApiResponse");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->file()->name(), "response.proto");
  ASSERT_EQ(d->field_count(), 4);
  const char* names[] = {"code", "error", "message", "data"};
  // Only number, name and type are compared here, not labels or JSON names.
  const char* types[] = {"int32", "string", "string", "google.protobuf.Any"};
  for (int i = 0; i < 4; ++i) {
    // Numbers follow position: field i carries number i + 1.
    EXPECT_EQ(d->field(i)->number(), i + 1);
    EXPECT_EQ(d->field(i)->name(), names[i]);
    EXPECT_EQ(TypeName(d->field(i)), types[i]);
  }
}

}  // namespace
