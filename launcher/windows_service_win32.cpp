#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/text.h"
#include "launcher/windows_service.h"
#include "server/console.h"
#include "server/log.h"
#include "server/shutdown.h"

namespace pelluvia {

namespace {

// How long the service control manager is told to wait for the next checkpoint while the service
// starts or stops, and how often a checkpoint goes out meanwhile. Every wait of the start and
// of the stop has a time limit of its own (the servers' ports, the administration tool, the
// database's orderly stop), so the checkpoints never carry a hang on for good.
constexpr DWORD waitHintMs = 10'000;
constexpr auto checkpointInterval = std::chrono::seconds(2);

const std::wstring wideServiceName = wide(serviceName);

// What the control handler (on the dispatcher's thread), the sequence's thread, the stop's
// thread and the checkpoints' thread share; all of it under stateLock.
std::mutex stateLock;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status{};
bool isService = false;             // set once in serviceMain, before any thread of ours starts
LaunchSequence launchSequence = nullptr;  // set once in runAsWindowsService
std::function<void()> stopRoutine;  // the one stop of both servers, from step 15 on
bool stopAsked = false;             // a stop control has come, perhaps before step 15
std::string stopReason;             // the log line of that control

// Reports `state` to the service control manager; stateLock is held. A pending state gets the
// next checkpoint (the first one after a change of state) and the wait hint; the others accept
// the stop and preshutdown controls only while running.
void reportLocked(DWORD state, DWORD win32ExitCode = NO_ERROR, DWORD serviceExitCode = 0) {
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = !pending ? 0 : state == status.dwCurrentState ? status.dwCheckPoint + 1 : 1;
    status.dwWaitHint = pending ? waitHintMs : 0;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN : 0;
    status.dwWin32ExitCode = win32ExitCode;
    status.dwServiceSpecificExitCode = serviceExitCode;
    (void)SetServiceStatus(statusHandle, &status);
}

// While the service starts or stops, a checkpoint every checkpointInterval.
[[noreturn]] void reportCheckpoints() {
    for (;;) {
        std::this_thread::sleep_for(checkpointInterval);
        std::lock_guard<std::mutex> lock(stateLock);
        const DWORD state = status.dwCurrentState;
        if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) reportLocked(state);
    }
}

// The stop, on a thread of its own (the control handler must return at once): both servers
// stopped, SERVICE_STOPPED, the end of the process.
void runStop() {
    std::function<void()> stop;
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        stop = stopRoutine;
        reason = stopReason;
    }
    logf("%s", reason);
    stop();
    {
        std::lock_guard<std::mutex> lock(stateLock);
        reportLocked(SERVICE_STOPPED);
    }
    endProcess(0);
}

DWORD WINAPI handleControl(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN: {
        std::lock_guard<std::mutex> lock(stateLock);
        if (stopAsked) return NO_ERROR;
        stopAsked = true;
        stopReason = control == SERVICE_CONTROL_STOP
                         ? "The service PelluviaServer was asked to stop; stopping Pelluvia Server."
                         : "Windows is shutting down; stopping Pelluvia Server first.";
        reportLocked(SERVICE_STOP_PENDING);
        // Before step 15 the stop waits for it (takeStopRequests starts it then).
        if (stopRoutine) std::thread(runStop).detach();
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Writes a message to the Application event log under the source "Pelluvia Server": a failed
// start's as an error, a server that ended or came back as a warning. Failures are passed over:
// launcher.log has the message anyway.
void writeToEventLog(const std::string& message, WORD type = EVENTLOG_ERROR_TYPE) {
    HANDLE source = RegisterEventSourceW(nullptr, wide(eventSource).c_str());
    if (source == nullptr) return;
    const std::wstring text = wide(message);
    LPCWSTR strings[] = {text.c_str()};
    (void)ReportEventW(source, type, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

// Console text goes to launcher.log, a line for each line that is not blank.
void logConsoleText(std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (!line.empty()) logMessage(line);
    }
}

FrontEnd serviceFrontEnd() {
    FrontEnd frontEnd;
    frontEnd.showsWindow = false;
    frontEnd.runsAsService = true;
    frontEnd.stopsWithSession = false;
    frontEnd.reportReady = [] {
        std::lock_guard<std::mutex> lock(stateLock);
        if (!stopAsked) reportLocked(SERVICE_RUNNING);
    };
    frontEnd.reportStopping = [] {
        std::lock_guard<std::mutex> lock(stateLock);
        if (status.dwCurrentState != SERVICE_STOP_PENDING) reportLocked(SERVICE_STOP_PENDING);
    };
    // The service stays RUNNING while a server is started again; each such event is logged.
    frontEnd.watchReports.serverEvent = [](const std::string& line) { writeToEventLog(line, EVENTLOG_WARNING_TYPE); };
    frontEnd.takeStopRequests = [](std::function<void()> stop) {
        std::lock_guard<std::mutex> lock(stateLock);
        stopRoutine = std::move(stop);
        if (stopAsked) std::thread(runStop).detach();
    };
    return frontEnd;
}

// The service manager's environment is its own (Wine's can name an older folder as ProgramData):
// the service's data folder is the system's ProgramData folder, where the setup made it.
void useTheSystemsProgramData() {
    PWSTR folder = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder))) {
        SetEnvironmentVariableW(L"ProgramData", folder);
    }
    CoTaskMemFree(folder);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    statusHandle = RegisterServiceCtrlHandlerExW(wideServiceName.c_str(), handleControl, nullptr);
    if (statusHandle == nullptr) endProcess(1);
    isService = true;
    useTheSystemsProgramData();
    // Nobody sees a console or a dialog in the services' session.
    sendConsoleElsewhere(logConsoleText);
    setFatalReport([](const std::string& message) {
        writeToEventLog(message);
        std::lock_guard<std::mutex> lock(stateLock);
        reportLocked(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, failedStartExitCode);
    });
    {
        std::lock_guard<std::mutex> lock(stateLock);
        reportLocked(SERVICE_START_PENDING);
    }
    std::thread(reportCheckpoints).detach();
    launchSequence(serviceFrontEnd());
}

}  // namespace

void runAsWindowsService(LaunchSequence sequence) {
    launchSequence = sequence;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(wideServiceName.c_str()), serviceMain}, {nullptr, nullptr}};
    // Returns once the service has stopped; the stop ends the process before that.
    if (!StartServiceCtrlDispatcherW(table)) {
        must("run as the Windows service PelluviaServer (only the service control manager starts it so)",
             syscallError("StartServiceCtrlDispatcher", systemError(GetLastError())));
    }
    endProcess(0);
}

bool runsAsWindowsService() {
    return isService;
}

ServiceState windowsServiceState() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return ServiceState::notInstalled;
    SC_HANDLE service = OpenServiceW(manager, wideServiceName.c_str(), SERVICE_QUERY_STATUS);
    ServiceState state = ServiceState::notInstalled;
    if (service != nullptr) {
        SERVICE_STATUS current{};
        if (QueryServiceStatus(service, &current)) {
            state = current.dwCurrentState == SERVICE_STOPPED ? ServiceState::stopped : ServiceState::running;
        } else {
            state = ServiceState::stopped;
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return state;
}

}  // namespace pelluvia
