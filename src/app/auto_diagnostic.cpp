/*
 * Launch writes one fixed text to one fixed path and returns the status of that write, which the
 * request handler turns into the service's answer.
 */
#include "app/auto_diagnostic.h"

#include "core/file_system.h"
#include "core/paths.h"
#include "core/root_logger.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::AutoDiagnostic {

namespace {
const std::string DIAGNOSTIC_FILE_PATH = nuvl::Unit::Path::NUVL_SPOOL_DIAGNOSTIC + "/diagnostic_historization.txt";
const std::string CLASS_NAME = "AutoDiagnostic::Service";
}  // namespace

nuv::kelm::StatusCode Service::Launch()
{
    const std::string content = "AutoDiagnostic launched";
    // The file shows that a launch took place; it carries no measured result.
    return nuvl::Utilities::FileSystem::WriteContent(DIAGNOSTIC_FILE_PATH, content);
}

}  // namespace nuvl::VerdanExtensionHistorization::AutoDiagnostic
