// One input is one request frame. It goes through decoding and dispatch as the server runs them,
// into the request handler and the four services over a store of real RRD files. A reply that is
// not one JSON object with a status stops the run, as do a crash and a sanitizer's report.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/auto_diagnostic.h"
#include "app/request_handler.h"
#include "core/block_pool.h"
#include "core/root_logger.h"
#include "database/manager.h"
#include "graph/connection.h"
#include "services/list/handler.h"
#include "services/list/service.h"
#include "services/query/handler.h"
#include "support/rrd_fixture.h"
#include "support/store_database.h"

namespace {

namespace app = nuvl::VerdanExtensionHistorization;
using nuvl::Testing::RrdKind;
using nuvl::Testing::RrdSpec;

// 2025-06-01T00:00:00Z; the seeds ask for the days around it.
constexpr std::time_t START = 1748736000;
constexpr std::time_t DAY = 24 * 3600;

struct Store : nuvl::Testing::StoreDatabase {
    Store()
    {
        RrdSpec current;  // five-minute averages over four days
        current.measurementId = "site.gw.m1.IA";
        current.samples = nuvl::Testing::MakeSamples(START, START + 4 * DAY, 300, [](std::time_t t) {
            return static_cast<double>(t % 7200) / 60.0;
        });
        store.Write(current);

        RrdSpec power = current;  // with gaps
        power.measurementId = "site.gw.m1.W";
        for (std::size_t i = 0; i < power.samples.size(); i += 13) {
            power.samples[i].value = std::nan("");
        }
        store.Write(power);

        RrdSpec energy;  // an hourly meter index
        energy.measurementId = "site.gw.e1.WHr";
        energy.step = 3600;
        energy.kind = RrdKind::Integrated;
        double total = 0;
        energy.samples = nuvl::Testing::MakeSamples(START, START + 40 * DAY, 3600, [&](std::time_t) {
            return total += 1.5;
        });
        store.Write(energy);
        store.WriteRaw("site.gw.x1.IA.rrd", "not an RRD file");
    }
};

struct World {
    Store store;
    app::AutoDiagnostic::Service autoDiagnostic;
    app::VerdanService::Query::Handler queryHandler{store.database};
    app::Database::Manager databaseManager{store.database};
    app::VerdanService::ListHistorizedEntities::Service listingService{databaseManager};
    app::VerdanService::ListHistorizedEntities::Handler listingHandler{listingService};
    app::VerdanExtension::Handler requestHandler{autoDiagnostic, queryHandler, listingHandler};
    nuv::kelm::VerdanExtension::Services services{nuv::kelm::VerdanConnectionSettings(13),
                                                  nuv::kelm::VerdanConnectionSettings(15), requestHandler};
};

World* world = nullptr;
unsigned answered = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    // Every line is formatted as in service, then dropped.
    auto& logger = nuvl::Log::RootLogger::GetInstance();
    logger.SetSink([](nuvl::Log::KelmLogLevel, const std::string&) {});
    logger.SetLevel(7);
    static World instance;
    world = &instance;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::string_view> frames = {std::string_view(reinterpret_cast<const char*>(data), size)};
    // As in the server: the answer's small blocks come from the pool, some are freed after it is
    // left, and its free pages go back now and then.
    std::string reply;
    {
        const nuvl::Memory::BlockPoolScope pooled;
        reply = nuv::kelm::ipc::AnswerRequest(world->services, frames).Text();
    }
    if (++answered % 1000 == 0) {
        nuvl::Memory::GiveBackFreePages();
    }
    const auto document = nlohmann::json::parse(reply, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("status") ||
        !document["status"].is_string()) {
        std::fprintf(stderr, "reply is not one JSON object with a status: %s\n", reply.substr(0, 2000).c_str());
        std::abort();
    }
    return 0;
}
