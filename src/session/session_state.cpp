// The per-slot side table.
#include "session/session_state.h"

#include "session/slots.h"

#include <array>
#include <atomic>

namespace {
std::array<SessionState, SLOT_CAPACITY> states;
std::atomic<const Profile*> defaultProfile{nullptr};
} // namespace

void session_set_profile(const Profile& profile)
{
    defaultProfile = &profile;
}

const Profile& session_default_profile()
{
    const Profile* profile = defaultProfile.load();
    return profile != nullptr ? *profile : classic_profile();
}

SessionState& session_state(int slotIndex)
{
    return states[static_cast<std::size_t>(slotIndex)];
}

void session_state_begin(int slotIndex, const Profile& profile)
{
    SessionState& state = session_state(slotIndex);
    const SessionSlot& slot = slot_at(slotIndex);
    state.profile = &profile;
    state.control.use_plain(slot.controlSocket);
    state.afterReply = nullptr;
    state.loginDeadline = platform::Deadline::after_seconds(sessionLimits.loginTimeout);
    state.idleDeadline = platform::Deadline::after_seconds(sessionLimits.idleTimeout);
    state.loginFailures = 0;
    state.dataEndpoint = platform::Endpoint();
    state.passiveListener.close();
    state.transferType = 'I';
    state.restOffset = 0;
    state.renameFrom.clear();
    state.held = nullptr;
    state.virtualDir.assign(1, '/');
    state.epsvAll = false;
    state.abortRequested = false;
    state.reader = nullptr;
    state.accountRoot.close();
    state.rootFd = rootFd;
    state.rootDirectory = rootDirectory;
    state.readOnly = false;
    state.anonymous = false;
    state.uploadFolder.clear();
    state.anonymousEmail.clear();
    state.newNamesOnly = false;
    quota_session_end(&state.quota);
    state.secured = false;
    state.tlsControl = nullptr;
    state.protectionBufferSet = false;
    state.protectData = false;
    state.downloadRate = rateLimits.download;
    state.uploadRate = rateLimits.upload;
}

void session_state_end(int slotIndex)
{
    SessionState& state = session_state(slotIndex);
    quota_session_end(&state.quota);
    state.accountRoot.close();
    state.passiveListener.close();
    state.rootFd = -1;
    state.tlsControl = nullptr;
    state.control.use_plain(platform::NO_SOCKET);
}
