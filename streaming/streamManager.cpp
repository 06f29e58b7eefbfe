#include "streaming/streamManager.h"

#include <H5Cpp.h>

StreamManager::StreamManager(ErrorManagerKR& error_manager_, ClientManager* /*client_manager*/)
    : error_manager(error_manager_)
{
    init();
}

StreamManager::~StreamManager() = default;

void StreamManager::init()
{
    // HDF5 failures are turned into stream exceptions; the library's own
    // printing on stderr would only repeat them.
    H5::Exception::dontPrint();
    // jansson keeps its own allocator: swapping the process-wide allocation
    // functions would make values created earlier (by the host or another
    // library) be freed with the wrong allocator.
}

void StreamManager::set_pcie_preferred(bool preferred)
{
    pcie_preferred = preferred;
}

void StreamManager::set_raw_data_flag(bool raw)
{
    raw_data_flag.store(raw, std::memory_order_seq_cst);
}
