#include "app/auto_diagnostic.h"

#include "core/file_system.h"
#include "core/paths.h"
#include "core/root_logger.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::AutoDiagnostic {

namespace {
const std::string DIAGNOSTIC_FILE_NAME = "/diagnostic_historization.txt";
const std::string CLASS_NAME = "AutoDiagnostic::Service";

// Built on first use: the platform's spool path lives in a library whose start-up code may run
// after this file's, and a copy taken before then would be empty.
const std::string& DiagnosticFilePath()
{
    static const std::string path = nuvl::Unit::Path::NUVL_SPOOL_DIAGNOSTIC + DIAGNOSTIC_FILE_NAME;
    return path;
}
}  // namespace

nuv::kelm::StatusCode Service::Launch()
{
    const std::string content = "AutoDiagnostic launched";
    return nuvl::Utilities::FileSystem::WriteContent(DiagnosticFilePath(), content);
}

}  // namespace nuvl::VerdanExtensionHistorization::AutoDiagnostic
