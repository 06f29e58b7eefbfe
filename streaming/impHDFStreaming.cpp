#include "streaming/impHDFStreaming.h"

#include "streaming/impHDFStreamingInstrument.h"

#include <sys/mman.h>
#include <unistd.h>

#include <locale>
#include <mutex>
#include <sstream>
#include <vector>

// ---- attributes -----------------------------------------------------------------------

namespace {

template <typename Target, typename Value>
void writeScalar(Target& target, const std::string& name, const H5::DataType& type,
                 const Value& value)
{
    H5::DataSpace scalar(H5S_SCALAR);
    H5::Attribute attribute = target.createAttribute(name, type, scalar);
    attribute.write(type, &value);
    attribute.close();
}

} // namespace

template <typename Target>
ImpHDFStreamingAttribute<Target>::~ImpHDFStreamingAttribute() = default;

template <typename Target>
void ImpHDFStreamingAttribute<Target>::AddAttribute(const std::string& name, int value)
{
    writeScalar(target, name, H5::PredType::NATIVE_INT, value);
}

template <typename Target>
void ImpHDFStreamingAttribute<Target>::AddAttribute(const std::string& name, float value)
{
    writeScalar(target, name, H5::PredType::NATIVE_FLOAT, value);
}

template <typename Target>
void ImpHDFStreamingAttribute<Target>::AddAttribute(const std::string& name, double value)
{
    writeScalar(target, name, H5::PredType::NATIVE_DOUBLE, value);
}

template <typename Target>
void ImpHDFStreamingAttribute<Target>::AddAttribute(const std::string& name, std::string& value)
{
    H5::DataSpace scalar(H5S_SCALAR);
    if (value.empty()) {
        // C_S1 itself: one character, written as the text's terminating zero.
        H5::Attribute attribute = target.createAttribute(name, H5::PredType::C_S1, scalar);
        attribute.write(H5::PredType::C_S1, value.c_str());
        attribute.close();
        return;
    }
    H5::StrType type(H5::PredType::C_S1, value.size());
    H5::Attribute attribute = target.createAttribute(name, type, scalar);
    attribute.write(type, value.data());
    attribute.close();
}

template <typename Target>
void ImpHDFStreamingAttribute<Target>::AddAttribute(const std::string& name, pilk::Object value)
{
    switch (value.type()) {
    case pilk::integerType:
        AddAttribute(name, static_cast<int>(value));
        break;
    case pilk::booleanType: {
        std::string text = static_cast<bool>(value) ? "True" : "False";
        AddAttribute(name, text);
        break;
    }
    case pilk::realType:
        AddAttribute(name, static_cast<double>(value));
        break;
    case pilk::stringType:
        AddAttribute(name, value.str());
        break;
    case pilk::arrayType:
        AddArrayAttribute(name, value);
        break;
    default:
        break;
    }
}

template <typename Target>
void ImpHDFStreamingAttribute<Target>::AddArrayAttribute(const std::string& name,
                                                         pilk::Object value)
{
    std::ostringstream text;
    // The file's text does not depend on the host program's locale.
    text.imbue(std::locale::classic());
    text.precision(10);
    text << "[";
    const unsigned n = value.length();
    for (unsigned i = 0; i < n; ++i) {
        const pilk::Object& element = value.get(i);
        switch (element.type()) {
        case pilk::integerType:
            text << static_cast<int>(element);
            break;
        case pilk::booleanType:
            text << (static_cast<bool>(element) ? "True" : "False");
            break;
        case pilk::realType:
            text << static_cast<double>(element);
            break;
        case pilk::stringType:
            text << element.str();
            break;
        default:
            break;
        }
        if (i + 1 < n)
            text << ",";
    }
    text << "]";
    AddAttribute(name, pilk::Object(text.str()));
}

template class ImpHDFStreamingAttribute<H5::H5File>;
template class ImpHDFStreamingAttribute<H5::Group>;

// ---- the file -------------------------------------------------------------------------

namespace {

// Files whose data could not be written out when they were closed (the disk
// was full). Closing such a file fails, and the HDF5 library then lets the
// file go but keeps its identifier, which nothing can close safely
// afterwards: not even the library itself as the process ends, which
// crashes. So they stay open here until a flush succeeds (the disk has room
// again), and are closed then; looked at whenever a stream file is made or
// closed.
std::mutex unwrittenMutex;
std::vector<std::unique_ptr<H5::H5File>>* unwritten = new std::vector<std::unique_ptr<H5::H5File>>;
// Handles of files whose close failed all the same: never closed nor
// destroyed (a destructor would close them again).
std::vector<std::unique_ptr<H5::H5File>>* unclosed = new std::vector<std::unique_ptr<H5::H5File>>;

// Whether everything of the file is written out.
bool flushed(const H5::H5File& file)
{
    herr_t result = -1;
    H5E_BEGIN_TRY
    {
        result = H5Fflush(file.getId(), H5F_SCOPE_LOCAL);
    }
    H5E_END_TRY;
    return result >= 0;
}

// Closes a file that is written out, else keeps it open for later.
// Under unwrittenMutex.
void closeOrKeep_locked(std::unique_ptr<H5::H5File> file)
{
    if (!flushed(*file)) {
        unwritten->push_back(std::move(file));
        return;
    }
    try {
        file->close();
    } catch (const H5::Exception&) {
        if (H5Iis_valid(file->getId()) > 0)
            unclosed->push_back(std::move(file));
    }
}

// The kept files that can be written out now are closed. Under
// unwrittenMutex.
void closeWritten_locked()
{
    std::vector<std::unique_ptr<H5::H5File>> waiting;
    waiting.swap(*unwritten);
    for (auto& file : waiting)
        closeOrKeep_locked(std::move(file));
}

// Points the file's descriptor at an anonymous in-memory file, so that the
// writes the file system refused go there and the library can close the
// file; what is on the disk stays as it is.
bool discardPendingWrites(const H5::H5File& file)
{
    void* handle = nullptr;
    herr_t result = -1;
    H5E_BEGIN_TRY
    {
        result = H5Fget_vfd_handle(file.getId(), H5P_DEFAULT, &handle);
    }
    H5E_END_TRY;
    if (result < 0 || !handle)
        return false;
    const int fd = *static_cast<int*>(handle);
    const int sink = memfd_create("unwritten stream file", MFD_CLOEXEC);
    if (sink < 0)
        return false;
    const bool moved = dup2(sink, fd) >= 0;
    ::close(sink);
    return moved;
}

} // namespace

void ImpHDFStreaming::release_unwritten_files()
{
    std::lock_guard<std::mutex> lock(unwrittenMutex);
    closeWritten_locked();
    std::vector<std::unique_ptr<H5::H5File>> waiting;
    waiting.swap(*unwritten);
    for (auto& file : waiting) {
        if (discardPendingWrites(*file))
            closeOrKeep_locked(std::move(file));
        else
            unwritten->push_back(std::move(file));
    }
}

ImpHDFStreaming::ImpHDFStreaming() = default;

ImpHDFStreaming::ImpHDFStreaming(std::string& file_name)
{
    // The headers' own version check runs on the first call into the
    // library; no fixed release is asked for here.
    H5::H5Library::open();
    {
        std::lock_guard<std::mutex> lock(unwrittenMutex);
        closeWritten_locked();
    }
    file = std::make_unique<H5::H5File>(file_name, H5F_ACC_TRUNC);
    target = *file;
}

ImpHDFStreaming::~ImpHDFStreaming()
{
    while (!instruments.empty())
        instruments.erase(instruments.begin());
    if (!file)
        return;
    // The attribute handle goes first, so the close below is the file's last
    // reference and the one that flushes and can fail.
    try {
        target.close();
    } catch (const H5::Exception&) {
    }
    std::lock_guard<std::mutex> lock(unwrittenMutex);
    closeWritten_locked();
    closeOrKeep_locked(std::move(file));
}

bool ImpHDFStreaming::write_out()
{
    return !file || flushed(*file);
}

H5::H5File ImpHDFStreaming::getfile() const
{
    return file ? *file : H5::H5File();
}

ImpHDFStreamingInstrument* ImpHDFStreaming::AddInstrument(stream_id_t stream_id)
{
    return AddInstrument(stream_id, "Slot " + std::to_string(stream_id.card_id()));
}

ImpHDFStreamingInstrument* ImpHDFStreaming::AddInstrument(stream_id_t stream_id,
                                                          std::string group_name)
{
    const int card_id = stream_id.card_id();
    auto found = instruments.find(card_id);
    if (found != instruments.end())
        return found->second.get();
    auto instrument = std::make_unique<ImpHDFStreamingInstrument>(this, file.get(), card_id,
                                                                  std::move(group_name));
    return instruments.emplace(card_id, std::move(instrument)).first->second.get();
}

int ImpHDFStreaming::AppendData(const void* packet, const vrt_packet_header_t& header,
                                const vrt_packet_metadata_t& metadata)
{
    return AddInstrument(metadata.stream_id)->AppendData(packet, header, metadata);
}
