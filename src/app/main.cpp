/*
 * Runs the service from start to exit: the logger is set up first, then the process settings, and
 * only then is the application built and taken through its four lifecycle steps.
 */
#include "app/application.h"
#include "app/identity.h"
#include "app/process_settings.h"
#include "core/root_logger.h"
#include "core/status.h"
#include "vocabulary/shared_constants.h"

int main(int /*argc*/, char** /*argv*/)
{
    using nuvl::VerdanExtensionHistorization::APPLICATION_NAME;
    nuvl::Log::RootLogger::GetInstance().Initialize(APPLICATION_NAME);
    nuvl::VerdanExtensionHistorization::PrepareProcess();
    int exitCode = 0;
    {
        nuvl::VerdanExtensionHistorization::Application application;
        application.Configure();
        application.Initialize();
        application.Start();
        application.Stop();
        // Read inside the block because HasError needs the live object, which is destroyed at the
        // closing brace.
        exitCode = nuv::kelm::ExitCodeFromStatusCode(application.HasError() ? 1 : 0);
    }
    return exitCode;
}
