#include "database/manager.h"

// Placeholder until the listings land.
namespace nuvl::VerdanExtensionHistorization::Database {

nuv::kelm::StatusCode DeviceMeasurements::AddMeasurement(const std::string&) { return 0; }
void DeviceMeasurements::GetMeasurements(const std::string&, std::vector<std::string>&) const {}
void DeviceMeasurements::GetDevices(std::vector<std::string>&) const {}

Manager::Manager(nuvl::TimeSeriesDatabase::Rrd::Database& database) : database(database) {}
nuv::kelm::StatusCode Manager::GetAllMeasurements(DeviceMeasurements&) { return 0; }

}  // namespace nuvl::VerdanExtensionHistorization::Database
