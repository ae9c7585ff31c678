#include "midi/alsa/alsa_devices.h"

#include <unistd.h>

#include <set>

#include "midi/alsa/alsa_poll.h"
#include "midi/alsa/port_names.h"

namespace q4m::midi::alsa {

namespace {

void quietHandler(const char*, int, const char*, int, const char*, ...) {}

void addRawPorts(Direction direction, std::vector<Endpoint>& out) {
    const auto stream =
        direction == Direction::In ? SND_RAWMIDI_STREAM_INPUT : SND_RAWMIDI_STREAM_OUTPUT;
    snd_ctl_card_info_t* cardInfo = nullptr;
    snd_rawmidi_info_t* info = nullptr;
    snd_ctl_card_info_alloca(&cardInfo);
    snd_rawmidi_info_alloca(&info);

    int card = -1;
    while (snd_card_next(&card) >= 0 && card >= 0) {
        snd_ctl_t* ctl = nullptr;
        const std::string hw = "hw:" + std::to_string(card);
        if (snd_ctl_open(&ctl, hw.c_str(), 0) < 0) continue;
        std::string cardName;
        if (snd_ctl_card_info(ctl, cardInfo) >= 0) cardName = snd_ctl_card_info_get_name(cardInfo);

        struct Port {
            int device;
            int subdevice;
            unsigned subdevices;
            std::string deviceName;
            std::string subdeviceName;
        };
        std::vector<Port> ports;
        int device = -1;
        while (snd_ctl_rawmidi_next_device(ctl, &device) >= 0 && device >= 0) {
            snd_rawmidi_info_set_device(info, static_cast<unsigned>(device));
            snd_rawmidi_info_set_stream(info, stream);
            snd_rawmidi_info_set_subdevice(info, 0);
            if (snd_ctl_rawmidi_info(ctl, info) < 0) continue;  // no such direction
            const unsigned count = snd_rawmidi_info_get_subdevices_count(info);
            for (unsigned sub = 0; sub < count; ++sub) {
                snd_rawmidi_info_set_subdevice(info, sub);
                if (snd_ctl_rawmidi_info(ctl, info) < 0) continue;
                std::string name = snd_rawmidi_info_get_name(info);
                if (name.empty()) name = cardName;
                ports.push_back({device, static_cast<int>(sub), count, name,
                                 snd_rawmidi_info_get_subdevice_name(info)});
            }
        }
        snd_ctl_close(ctl);

        // A card with one port shows under the device's name (a USB device's
        // product name); with several, under the subdevice names when they tell
        // the ports apart (USB: "<product> MIDI 2"), else under the device's
        // name and its numbers as ALSA's own tools show them ("<name> 1-0",
        // "<name> 1-0-3" for a device with several subdevices).
        std::multiset<std::string> subNames;
        for (const Port& p : ports) subNames.insert(p.subdeviceName);
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const Port& p = ports[i];
            Endpoint e;
            e.kind = Endpoint::Kind::Raw;
            e.card = card;
            e.device = p.device;
            e.subdevice = p.subdevice;
            const bool subNameTells =
                !p.subdeviceName.empty() && subNames.count(p.subdeviceName) == 1;
            if (ports.size() == 1)
                e.name = p.deviceName;
            else if (subNameTells)
                e.name =
                    portDisplayName(p.deviceName, p.subdeviceName, static_cast<int>(ports.size()));
            else {
                // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
                // on the `"-" + std::to_string(...)` temporary.
                e.name = p.deviceName + " " + std::to_string(card) + "-" + std::to_string(p.device);
                if (p.subdevices > 1) {
                    e.name += '-';
                    e.name += std::to_string(p.subdevice);
                }
            }
            out.push_back(std::move(e));
        }
    }
}

unsigned wantedCapability(Direction direction) {
    return direction == Direction::In ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                      : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
}

std::string sequencerText(int client, int port) {
    return std::to_string(client) + ":" + std::to_string(port);
}

// Whether a card client's port is a bridge to a hardware MIDI port, numbered
// by device and subdevice: not a synthesizer's port, nor a MIDI 2.0 group's
// (numbered by group), nor a virtual raw device's other end (a software port,
// not the same port as the raw device).
bool bridgesHardwarePort(unsigned type) {
    const unsigned required = SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT;
    unsigned refused = SND_SEQ_PORT_TYPE_SYNTHESIZER | SND_SEQ_PORT_TYPE_SOFTWARE;
#ifdef SND_SEQ_PORT_TYPE_MIDI_UMP
    refused |= SND_SEQ_PORT_TYPE_MIDI_UMP;
#endif
    return (type & required) == required && (type & refused) == 0;
}

void addSequencerPorts(Direction direction, snd_seq_t* seq, std::vector<Endpoint>& out,
                       std::vector<CardPort>& cardPorts) {
    const unsigned wanted = wantedCapability(direction);
    const int self = snd_seq_client_id(seq);
    snd_seq_client_info_t* clientInfo = nullptr;
    snd_seq_port_info_t* portInfo = nullptr;
    snd_seq_client_info_alloca(&clientInfo);
    snd_seq_port_info_alloca(&portInfo);

    snd_seq_client_info_set_client(clientInfo, -1);
    while (snd_seq_query_next_client(seq, clientInfo) >= 0) {
        const int client = snd_seq_client_info_get_client(clientInfo);
        if (client == self || client == SND_SEQ_CLIENT_SYSTEM) continue;
        // A card's ports are listed through raw MIDI: the sequencer's bridge to
        // them drops SysEx that does not fit its 4 KB buffer.
        const int card = snd_seq_client_info_get_type(clientInfo) == SND_SEQ_KERNEL_CLIENT
                             ? snd_seq_client_info_get_card(clientInfo)
                             : -1;
        if (card >= 0) {
            // Not listed, but its ports give the raw ports' sequencer addresses.
            snd_seq_port_info_set_client(portInfo, client);
            snd_seq_port_info_set_port(portInfo, -1);
            while (snd_seq_query_next_port(seq, portInfo) >= 0)
                if (bridgesHardwarePort(snd_seq_port_info_get_type(portInfo)))
                    cardPorts.push_back({card, client, snd_seq_port_info_get_port(portInfo),
                                         snd_seq_port_info_get_capability(portInfo)});
            continue;
        }
        const std::string clientName = snd_seq_client_info_get_name(clientInfo);

        std::vector<std::pair<int, std::string>> ports;
        snd_seq_port_info_set_client(portInfo, client);
        snd_seq_port_info_set_port(portInfo, -1);
        while (snd_seq_query_next_port(seq, portInfo) >= 0) {
            const unsigned caps = snd_seq_port_info_get_capability(portInfo);
            if ((caps & wanted) != wanted || (caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0) continue;
            ports.emplace_back(snd_seq_port_info_get_port(portInfo),
                               snd_seq_port_info_get_name(portInfo));
        }
        for (const auto& [port, portName] : ports) {
            Endpoint e;
            e.kind = Endpoint::Kind::Sequencer;
            e.client = client;
            e.port = port;
            e.name = portDisplayName(clientName, portName, static_cast<int>(ports.size()));
            e.addresses = {sequencerText(client, port)};
            out.push_back(std::move(e));
        }
    }
}

}  // namespace

void silenceAlsaDiagnostics() {
    snd_lib_error_set_handler(&quietHandler);
}

bool soundDevicesPresent() {
    return ::access("/dev/snd", F_OK) == 0;
}

Sequencer openSequencer(int streams) {
    if (::access("/dev/snd/seq", F_OK) != 0) return nullptr;
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", streams, SND_SEQ_NONBLOCK) < 0) return nullptr;
    snd_seq_set_client_name(seq, OwnClientName);
    return Sequencer(seq);
}

void enlargeSequencer(snd_seq_t* seq, int streams) {
    if (streams & SND_SEQ_OPEN_INPUT) {
        snd_seq_set_client_pool_input(seq, SequencerPoolCells);
        snd_seq_set_input_buffer_size(seq, SequencerBufferBytes);
    }
    if (streams & SND_SEQ_OPEN_OUTPUT) {
        snd_seq_set_client_pool_output(seq, SequencerPoolCells);
        snd_seq_set_output_buffer_size(seq, SequencerBufferBytes);
    }
}

bool prepareRawInput(snd_rawmidi_t* raw) {
    snd_rawmidi_params_t* params = nullptr;
    snd_rawmidi_params_alloca(&params);
    const bool enlarged =
        snd_rawmidi_params_current(raw, params) >= 0 &&
        snd_rawmidi_params_set_buffer_size(raw, params, RawInputBufferBytes) >= 0 &&
        snd_rawmidi_params(raw, params) >= 0;
    std::vector<pollfd> fds = rawPollFds(raw);
    ::poll(fds.data(), fds.size(), 0);
    return enlarged;
}

std::size_t prepareRawOutput(snd_rawmidi_t* raw) {
    snd_rawmidi_params_t* params = nullptr;
    snd_rawmidi_params_alloca(&params);
    if (snd_rawmidi_params_current(raw, params) < 0) return 0;
    // A driver that refuses any of these keeps its defaults and still works.
    if (snd_rawmidi_params_set_no_active_sensing(raw, params, 1) >= 0)
        snd_rawmidi_params(raw, params);
    if (snd_rawmidi_params_set_buffer_size(raw, params, RawOutputBufferBytes) >= 0)
        snd_rawmidi_params(raw, params);
    if (snd_rawmidi_params_current(raw, params) < 0) return 0;
    const std::size_t size = snd_rawmidi_params_get_buffer_size(params);
    // POLLOUT once at most one byte is left: ALSA takes no avail_min as large
    // as the buffer (it asserts), and the drain waits out that last byte.
    if (size > 1 && snd_rawmidi_params_set_avail_min(raw, params, size - 1) >= 0)
        snd_rawmidi_params(raw, params);
    return size;
}

std::vector<Endpoint> listEndpoints(Direction direction, snd_seq_t* query) {
    std::vector<Endpoint> endpoints;
    if (!soundDevicesPresent()) return endpoints;
    addRawPorts(direction, endpoints);
    std::vector<CardPort> cardPorts;
    if (query) addSequencerPorts(direction, query, endpoints, cardPorts);
    for (Endpoint& e : endpoints) {
        if (e.kind != Endpoint::Kind::Raw) continue;
        e.addresses = {rawDeviceName(e)};
        if (auto seq = sequencerAddress(e, direction, cardPorts); !seq.empty())
            e.addresses.push_back(std::move(seq));
    }
    std::vector<std::string> names;
    for (const Endpoint& e : endpoints) names.push_back(e.name);
    names = makeDistinctNames(names);
    for (std::size_t i = 0; i < endpoints.size(); ++i) endpoints[i].name = std::move(names[i]);
    return endpoints;
}

std::string rawDeviceName(const Endpoint& endpoint) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, wrongly) on
    // "," + std::to_string(...).
    std::string name = "hw:";
    name += std::to_string(endpoint.card);
    name += ',';
    name += std::to_string(endpoint.device);
    if (endpoint.subdevice >= 0) {
        name += ',';
        name += std::to_string(endpoint.subdevice);
    }
    return name;
}

std::string sequencerAddress(const Endpoint& raw, Direction direction,
                             const std::vector<CardPort>& ports) {
    const int number = raw.device * SequencerPortsPerRawDevice + raw.subdevice;
    const unsigned wanted = wantedCapability(direction);
    for (const CardPort& p : ports)
        if (p.card == raw.card && p.port == number && (p.capability & wanted) == wanted)
            return sequencerText(p.client, p.port);
    return {};
}

}  // namespace q4m::midi::alsa
