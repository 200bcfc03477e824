/*
 * Checks the two listing requests, measurements per device and all stored devices, from the
 * handler down to the store. A request passes from Handler to Service to Manager, which fills a
 * DeviceMeasurements grouping with the names the database lists; the service then turns the
 * grouping into a JSON answer. One fixture runs this chain on real files, the other on a fake
 * database that can fail. Both capture the log, because the tests compare exact lines as well as
 * status and payload. DeviceMeasurements is also tested alone.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "core/status.h"
#include "database/manager.h"
#include "graph/kelm_object.h"
#include "graph/service_result.h"
#include "services/list/handler.h"
#include "services/list/service.h"
#include "support/fake_database.h"
#include "support/log_capture.h"
#include "support/rrd_fixture.h"
#include "support/store_database.h"
#include "timeseries/rrd_database.h"

namespace {

using nlohmann::json;
using nuv::kelm::VerdanKELMInvokeParameters;
using nuv::kelm::VerdanKELMObject;
using nuv::kelm::VerdanKELMServiceResult;
using nuv::kelm::VerdanKELMStatus;
using nuvl::Testing::LogCapture;
using nuvl::VerdanExtensionHistorization::Database::DeviceMeasurements;
using nuvl::VerdanExtensionHistorization::Database::Manager;
using nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities::Handler;
using nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities::Service;

// The payload shows up in the expected log line, which proves that the handler logs the object and
// not the invoke parameters.
const VerdanKELMObject MEASUREMENTS_OBJECT("list", "$iot.historization.ListHistorizedNumericalMeasurementsService",
                                           json{{"origin", "test"}});
// Built without a payload, which the handler logs as '{}'.
const VerdanKELMObject DEVICES_OBJECT("list", "$iot.historization.ListHistorizedDevicesService");

// Picks the captured lines of one level in the order they were logged. Comparing the whole result
// with a vector also proves that nothing else was logged at that level.
std::vector<std::string> LinesAt(const LogCapture& capture, int level)
{
    std::vector<std::string> lines;
    for (const auto& [lineLevel, line] : capture.Lines()) {
        if (lineLevel == level) {
            lines.push_back(line);
        }
    }
    return lines;
}

// A real store in a temporary NUVL_ROOT, read through the real database and the real classes.
class Listing : public ::testing::Test, protected nuvl::Testing::StoreDatabase {
protected:
    // Writes one measurement file under the given id. The answers hold only names, so constant
    // samples will do. Both times are multiples of the 300 step: 1'700'000'100 is 300 times
    // 5'666'667, and the second lies three steps later.
    void Store(const std::string& measurementId) const
    {
        nuvl::Testing::RrdSpec rrdFile;
        rrdFile.measurementId = measurementId;
        rrdFile.samples = nuvl::Testing::MakeSamples(1'700'000'100, 1'700'001'000, 300, [](std::time_t) { return 1.0; });
        store.Write(rrdFile);
    }

    VerdanKELMServiceResult ListMeasurements(const json& parameters)
    {
        return handler.OnInvokeListMeasurementsService(MEASUREMENTS_OBJECT, VerdanKELMInvokeParameters(parameters));
    }

    // Each object is built on the one before it, so the order of declaration must stay. The
    // database comes from the base class and therefore exists before all of them.
    Manager manager{database};
    Service service{manager};
    Handler handler{service};
    LogCapture capture;
};

// The request names meter08, meter07, site9 and meter07 again, and the answer has three entries
// sorted by device id. A device with nothing stored is listed with an empty array, not left out or
// refused. Names are sorted by byte, so 550, 562 and 859 come before AATS1, and a qualifier such
// as "~phase1" stays in the name.
TEST_F(Listing, ListsMeasurementsOfEachDistinctDeviceInAscendingOrder)
{
    // The listing does not consult the catalogue: a non-numerical measurement is listed too.
    for (const char* id : {"site1.gw01.meter07.562", "site1.gw01.meter07.AATS1_SrcASt", "site1.gw01.meter07.550",
                           "site1.gw01.meter08.562", "site1.gw01.meter07.859~phase1"}) {
        Store(id);
    }
    // A foreign file in the store must neither appear in the answer nor cause a line at level 3.
    store.WriteRaw("notes.txt", "not a measurement");

    const auto result = ListMeasurements(
        {{"device_ids",
          {"site1.gw01.meter08.81", "site1.gw01.meter07.81", "site9.gw01.meter01.81", "site1.gw01.meter07.81"}}});

    EXPECT_EQ(result.status.Text(), VerdanKELMStatus::STD_INF_OK);
    const json expected = {
        {"device_historized_measurements",
         {
             {{"device_id", "site1.gw01.meter07.81"},
              {"measurement_names",
               {"site1.gw01.meter07.550", "site1.gw01.meter07.562", "site1.gw01.meter07.859~phase1",
                "site1.gw01.meter07.AATS1_SrcASt"}}},
             {{"device_id", "site1.gw01.meter08.81"}, {"measurement_names", {"site1.gw01.meter08.562"}}},
             {{"device_id", "site9.gw01.meter01.81"}, {"measurement_names", json::array()}},
         }},
    };
    EXPECT_EQ(result.returnValue.payload, expected);
    EXPECT_EQ(LinesAt(capture, 6), std::vector<std::string>{LogCapture::Head("ListHistorizedEntities::Handler") +
                                                            "OnInvokeListMeasurementsService: Invoke data '" +
                                                            MEASUREMENTS_OBJECT.payload.dump() + "'"});
    EXPECT_TRUE(LinesAt(capture, 3).empty());
}

// An empty store is a normal state: the status is OK and the requested device still gets its
// entry.
TEST_F(Listing, EmptyStoreListsTheDeviceWithNoMeasurements)
{
    const auto result = ListMeasurements({{"device_ids", {"site1.gw01.meter07.81"}}});
    EXPECT_EQ(result.status.Text(), VerdanKELMStatus::STD_INF_OK);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_EQ(result.returnValue.payload,
              (json{{"device_historized_measurements",
                     {{{"device_id", "site1.gw01.meter07.81"}, {"measurement_names", json::array()}}}}}));
}

// A bad request and the one line it must log at level 3.
struct Refusal {
    const char* name;
    json parameters;
    std::string line;
};

// The store holds a measurement of meter07, so the rows that mix a valid device with a bad id
// could return something. A null payload proves that one bad id refuses the whole request, with no
// partial answer.
TEST_F(Listing, RefusesEveryBadDeviceIdListWith28AndNoAnswer)
{
    Store("site1.gw01.meter07.562");
    const std::string head = LogCapture::Head("ListHistorizedEntities::Service");
    // The prefix tells at which step a request stops: reading the list from the parameters, or
    // turning a single id into its device root.
    const std::string extract = head + "ExtractDeviceVerdanIdList: ";
    // Empty values have messages of their own, while a filled value of the wrong type is quoted as
    // JSON text. In the last row the ids are checked in byte order, not request order:
    // site1.gw01.meter07.563 sorts before site1.gw01.meter07.81 because '5' is less than '8', and
    // before site2, so it is the one named in the log.
    const std::vector<Refusal> refusals = {
        {"missing key", json::object(), extract + "Failed to parse invoke parameters"},
        {"parameters not an object", json::array({"device_ids"}), extract + "Failed to parse invoke parameters"},
        {"empty list", {{"device_ids", json::array()}}, extract + "Empty device ids list"},
        {"null", {{"device_ids", nullptr}}, extract + "Empty device ids field"},
        {"empty object", {{"device_ids", json::object()}}, extract + "Empty device ids field"},
        {"string", {{"device_ids", "x"}}, extract + "Wrong type for device ids [\"x\"]"},
        {"number", {{"device_ids", 81}}, extract + "Wrong type for device ids [81]"},
        {"boolean", {{"device_ids", true}}, extract + "Wrong type for device ids [true]"},
        {"object with members", {{"device_ids", {{"a", 1}}}}, extract + "Wrong type for device ids [{\"a\":1}]"},
        {"element not a string",
         {{"device_ids", {"site1.gw01.meter07.81", 5}}},
         extract + "Wrong type for device ids [[\"site1.gw01.meter07.81\",5]]"},
        {"nested list", {{"device_ids", {json::array({"site1.gw01.meter07.81"})}}},
         extract + "Wrong type for device ids [[[\"site1.gw01.meter07.81\"]]]"},
        {"not a device, beside a valid one",
         {{"device_ids", {"site1.gw01.meter07.81", "site1.gw01.meter07.562"}}},
         head + "GetDeviceRootVerdanId: Verdan id [site1.gw01.meter07.562] does not correspond to a device component"},
        {"short id only starting with 81",
         {{"device_ids", {"site1.gw01.meter07.810"}}},
         head + "GetDeviceRootVerdanId: Verdan id [site1.gw01.meter07.810] does not correspond to a device component"},
        {"not an id", {{"device_ids", {"../meter07.81"}}}, head + "GetDeviceRootVerdanId: No short id in verdan id [../meter07.81]"},
        {"two non-devices: the first in byte order stops the request",
         {{"device_ids", {"site2.gw01.meter07.562", "site1.gw01.meter07.81", "site1.gw01.meter07.563"}}},
         head + "GetDeviceRootVerdanId: Verdan id [site1.gw01.meter07.563] does not correspond to a device component"},
    };
    for (const auto& refusal : refusals) {
        // Without this, lines of the earlier cases would add to the count of this one.
        capture.Clear();
        const auto result = ListMeasurements(refusal.parameters);
        EXPECT_EQ(result.status.Text(), VerdanKELMStatus::STD_ERR_INVALID_OBJECT_VALUE) << refusal.name;
        EXPECT_TRUE(result.returnValue.payload.is_null()) << refusal.name;
        EXPECT_EQ(LinesAt(capture, 3), std::vector<std::string>{refusal.line}) << refusal.name;
    }
}

// Four stored measurements give three devices, since 562 and 550 of meter07 share a root. A device
// id is that root followed by 81, though no file with such an id was stored.
TEST_F(Listing, ListsEachStoredDeviceOnceWhateverTheParameters)
{
    for (const char* id : {"site1.gw01.meter08.562", "site1.gw01.meter07.562", "site1.gw01.meter07.550",
                           "site2.gw01.meter01.24~phase1"}) {
        Store(id);
    }
    const json expected = {{"device_ids", {"site1.gw01.meter07.81", "site1.gw01.meter08.81", "site2.gw01.meter01.81"}}};
    // The second and third values would be refused by the measurements listing; here they must
    // change nothing.
    for (const json& parameters : {json::object(), json{{"device_ids", "x"}}, json::array()}) {
        const auto result = handler.OnInvokeListDevicesService(DEVICES_OBJECT, VerdanKELMInvokeParameters(parameters));
        EXPECT_EQ(result.status.Text(), VerdanKELMStatus::STD_INF_OK);
        EXPECT_EQ(result.returnValue.payload, expected);
    }
    // Three calls logged three lines, of which the first is checked. The braces are the payload of
    // DEVICES_OBJECT.
    EXPECT_EQ(LinesAt(capture, 6).front(), LogCapture::Head("ListHistorizedEntities::Handler") +
                                               "OnInvokeListDevicesService: Invoke data '{}'");
}

// The answer keeps the "device_ids" key with an empty array, so a caller can tell an empty store
// from a failure, where the payload is null.
TEST_F(Listing, EmptyStoreListsNoDevice)
{
    const auto result = handler.OnInvokeListDevicesService(DEVICES_OBJECT, VerdanKELMInvokeParameters());
    EXPECT_EQ(result.status.Text(), VerdanKELMStatus::STD_INF_OK);
    EXPECT_EQ(result.returnValue.payload, (json{{"device_ids", json::array()}}));
}

// The two getters treat their output differently: GetMeasurements replaces what the vector held,
// while GetDevices appends to it. A caller that reuses a vector depends on this difference.
TEST(DeviceGrouping, FilesIdsUnderTheirRootIdInTheOrderAdded)
{
    DeviceMeasurements grouping;
    std::vector<std::string> ids{"stale"};
    grouping.GetMeasurements("a.b.c.", ids);
    EXPECT_TRUE(ids.empty());

    // The repeated "a.b.c.2" stays: the grouping neither sorts nor removes duplicates, so ids come
    // back as 2, 1, 2.
    for (const char* id : {"a.b.c.2", "a.b.c.1", "a.b.c.2", "x.y.z.1"}) {
        EXPECT_EQ(grouping.AddMeasurement(id), 0) << id;
    }
    grouping.GetMeasurements("a.b.c.", ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"a.b.c.2", "a.b.c.1", "a.b.c.2"}));

    ids = {"stale"};
    // The root must match in full, final dot included. "a.b." is a prefix of a known root but
    // finds nothing, and the old content is still cleared.
    grouping.GetMeasurements("a.b.", ids);
    EXPECT_TRUE(ids.empty());

    std::vector<std::string> devices{"kept"};
    grouping.GetDevices(devices);
    EXPECT_EQ(devices, (std::vector<std::string>{"kept", "a.b.c.", "x.y.z."}));
}

// A refused id must not leave an empty device entry behind, so GetDevices is checked as well as
// the return code.
TEST(DeviceGrouping, RefusesAnIdWithoutRootId)
{
    LogCapture capture;
    DeviceMeasurements grouping;
    EXPECT_NE(grouping.AddMeasurement("no root"), 0);
    std::vector<std::string> devices;
    grouping.GetDevices(devices);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(LinesAt(capture, 3), std::vector<std::string>{LogCapture::Head("Database::DeviceMeasurements") +
                                                            "AddMeasurement: Failed to extract root Verdan id from 'no root'"});
}

// Failures that a real store cannot produce: a listing that fails, a listed name without root id.
class ListingOnFailingStore : public ::testing::Test {
protected:
    // The same chain as in the other fixture, but on a fake: the tests set the listed names
    // through sources and the code of the listing through listCode.
    nuvl::Testing::FakeDatabase database;
    Manager manager{database};
    Service service{manager};
    Handler handler{service};
    LogCapture capture;
};

// One unusable name does not fail the listing: GetAllMeasurements still returns 0. It also adds to
// what the grouping already holds, so 550, filed beforehand, comes before 562.
TEST_F(ListingOnFailingStore, SkipsANameWithoutRootIdAndGoesOn)
{
    database.sources["b.g.m.562"] = {};
    database.sources["no root"] = {};
    database.sources["a.g.m.562"] = {};
    DeviceMeasurements grouping;
    ASSERT_EQ(grouping.AddMeasurement("a.g.m.550"), 0);  // not cleared first

    EXPECT_EQ(manager.GetAllMeasurements(grouping), 0);
    std::vector<std::string> ids;
    grouping.GetMeasurements("a.g.m.", ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"a.g.m.550", "a.g.m.562"}));
    std::vector<std::string> devices;
    grouping.GetDevices(devices);
    EXPECT_EQ(devices, (std::vector<std::string>{"a.g.m.", "b.g.m."}));
    // This line comes from the grouping, which refuses the id; the manager adds its own note at
    // level 7 that it goes on without it.
    EXPECT_EQ(LinesAt(capture, 3).size(), 1u);
    EXPECT_EQ(LinesAt(capture, 7),
              std::vector<std::string>{LogCapture::TraceHead("Database::Manager") +
                                       "GetAllMeasurements: measurement 'no root' is skipped"});
}

// The manager hands the store's code to its caller unchanged. The service does not show that code
// to the client: both requests answer STD_ERR_INTERNAL_ERROR with a null payload.
TEST_F(ListingOnFailingStore, PassesTheStoreCodeOnAndAnswersNothing)
{
    database.sources["a.g.m.562"] = {};
    database.listCode = nuv::kelm::Code::STORE_UNREADABLE;
    const std::string listLine = LogCapture::Head("Database::Manager") + "GetAllMeasurements: Failed to list data sources";
    const std::string serviceHead = LogCapture::Head("ListHistorizedEntities::Service");

    DeviceMeasurements grouping;
    EXPECT_EQ(manager.GetAllMeasurements(grouping), nuv::kelm::Code::STORE_UNREADABLE);
    std::vector<std::string> devices;
    grouping.GetDevices(devices);
    EXPECT_TRUE(devices.empty());

    // The direct call above has already logged the manager's line, which would otherwise be
    // counted twice.
    capture.Clear();
    auto result = handler.OnInvokeListMeasurementsService(MEASUREMENTS_OBJECT,
                                                          VerdanKELMInvokeParameters(json{{"device_ids", {"a.g.m.81"}}}));
    EXPECT_EQ(result.status.Text(), VerdanKELMStatus::STD_ERR_INTERNAL_ERROR);
    EXPECT_TRUE(result.returnValue.payload.is_null());
    // The lower layer logs first, then the service names the step that failed, so one failure
    // leaves two lines.
    EXPECT_EQ(LinesAt(capture, 3),
              (std::vector<std::string>{listLine, serviceHead + "GetSampledMeasurementsAndBuildResponse: Failed to get all "
                                                           "device measurements"}));

    capture.Clear();
    result = handler.OnInvokeListDevicesService(DEVICES_OBJECT, VerdanKELMInvokeParameters());
    EXPECT_EQ(result.status.Text(), VerdanKELMStatus::STD_ERR_INTERNAL_ERROR);
    EXPECT_TRUE(result.returnValue.payload.is_null());
    EXPECT_EQ(LinesAt(capture, 3),
              (std::vector<std::string>{listLine, serviceHead + "GetHistorizedDevices: Failed to get all device measurements"}));
}

// A listing that fails after it has already named some data sources.
class PartlyListingDatabase : public nuvl::Testing::FakeDatabase {
public:
    // Fills the set before failing, so a caller that uses the names without looking at the code
    // gives itself away.
    nuv::kelm::StatusCode ListDataSources(std::set<std::string>& names) override
    {
        names.insert("a.g.m.562");
        return nuv::kelm::Code::STORE_UNREADABLE;
    }
};

// The name "a.g.m.562" reached the manager but must be dropped with the failed listing. Only
// "z.g.m.", filed before the call, may remain; a partial list would look like a complete one.
TEST(DeviceGrouping, AFailedListingAddsNothing)
{
    LogCapture capture;
    PartlyListingDatabase database;
    Manager manager{database};
    DeviceMeasurements grouping;
    ASSERT_EQ(grouping.AddMeasurement("z.g.m.1"), 0);

    EXPECT_EQ(manager.GetAllMeasurements(grouping), nuv::kelm::Code::STORE_UNREADABLE);
    std::vector<std::string> devices;
    grouping.GetDevices(devices);
    EXPECT_EQ(devices, std::vector<std::string>{"z.g.m."});
}

}  // namespace
