// The service manager for the system's own services: the stand-in for the
// Windows service control manager calls (CreateService, OpenService,
// DeleteService, QueryServiceStatus, StartService, ControlService,
// StartServiceCtrlDispatcher, RegisterServiceCtrlHandler, SetServiceStatus).
// (ServiceControl.h keeps observing pcscd, a service of the system.)
//
// - A service's record is its registry key below HKLM,
//   SYSTEM\CurrentControlSet\Services\<name>: ImagePath, Type 16 (own process), Start 2 (automatic),
//   ErrorControl 1, ObjectName, DisplayName (and what the caller adds).
// - Starting runs the ImagePath's words (a double-quoted part is one word;
//   no shell) as a detached process.
// - The started program runs the dispatcher: it publishes the status record
//   in an owner-only shared object of the service's name (gone with the
//   process, so an ended service reads stopped) and serves the service's
//   control endpoint, the owner-only agent window "<name> - Service
//   Control", whose messages the dispatcher's thread hands to the
//   registered control handler, while the service's main function runs on
//   a thread of its own.
// Results are 0 or a Windows error code.
#pragma once

#include "platform/ServiceControl.h"

#include <cstdint>
#include <string>

#ifndef ERROR_INVALID_SERVICE_CONTROL
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#endif
#ifndef ERROR_SERVICE_REQUEST_TIMEOUT
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053L
#endif
#ifndef ERROR_SERVICE_NO_THREAD
#define ERROR_SERVICE_NO_THREAD 1054L
#endif
#ifndef ERROR_SERVICE_CANNOT_ACCEPT_CTRL
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#endif
#ifndef ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063L
#endif
#ifndef ERROR_SERVICE_EXISTS
#define ERROR_SERVICE_EXISTS 1073L
#endif
#ifndef ERROR_INVALID_NAME
#define ERROR_INVALID_NAME 123L
#endif

constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

// The registry key of a service below HKEY_LOCAL_MACHINE.
std::string ServiceManagerKey(const char* name);

// Writes the record of a new service (account null: "LocalSystem").
// ERROR_SERVICE_EXISTS when one of that name is recorded; ERROR_INVALID_NAME
// for an empty name or one holding '\' or '/'.
uint32_t ServiceManagerCreate(const char* name, const char* displayName, const char* imagePath,
                              const char* account);
// True when a service of that name is recorded.
bool ServiceManagerExists(const char* name);
// The recorded image path; ERROR_SERVICE_DOES_NOT_EXIST when none.
uint32_t ServiceManagerImagePath(const char* name, std::string& imagePath);
// Removes the record (a running service keeps running, as on Windows until
// it ends).
uint32_t ServiceManagerDelete(const char* name);

// The service's status: the record its dispatcher published, or stopped
// when no process of the service runs.
uint32_t ServiceManagerQuery(const char* name, SERVICE_STATUS* status);
// Starts the recorded image path; ERROR_SERVICE_ALREADY_RUNNING when the
// service does not read stopped.
uint32_t ServiceManagerStart(const char* name);
// Hands the control to the running service's handler and fills status with
// the state afterwards; ERROR_SERVICE_NOT_ACTIVE when it is stopped,
// ERROR_SERVICE_REQUEST_TIMEOUT when its endpoint does not answer.
uint32_t ServiceManagerControl(const char* name, uint32_t control, SERVICE_STATUS* status);

// The service side.  The main function runs on a thread of its own; the
// dispatcher returns when it has returned.  ERROR_FAILED_SERVICE_CONTROLLER_
// CONNECT when no service of that name is recorded, ERROR_SERVICE_ALREADY_
// RUNNING when another process serves it.
typedef void (*ServiceMainFunction)(const char* name, void* context);
uint32_t ServiceManagerRunDispatcher(const char* name, ServiceMainFunction main, void* context);
// The control handler of the service this process dispatches (runs on the
// dispatcher's thread); false when this process dispatches no such service.
typedef void (*ServiceHandlerFunction)(uint32_t control, void* context);
bool ServiceManagerRegisterHandler(const char* name, ServiceHandlerFunction handler, void* context);
// Publishes the status record; false when this process dispatches no such
// service.
bool ServiceManagerSetStatus(const char* name, const SERVICE_STATUS& status);
