// Our POSIX implementation of the IP Helper and ICMP operations the round-trip
// probe uses, declared with their Win32 signatures and layouts (64-bit
// Windows), so that the same logic compiles against the Windows SDK.
//
// An ICMP handle is a socket descriptor of this process. The TCP table and the
// per-connection statistics come from the kernel's socket-diagnostics netlink
// interface; only connections whose socket this process holds carry its
// process id as owner, and only those have statistics here.
#pragma once

#include <cstddef>
#include <cstdint>

// inet_pton and AF_INET are the system's own.
#include <arpa/inet.h>

#include "win32.h"

using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using UCHAR = unsigned char;
using PUCHAR = unsigned char*;
using BOOLEAN = unsigned char;
using PVOID = void*;
using PDWORD = DWORD*;
using IPAddr = ULONG;

// TCP table classes. Only the owner-pid classes are served.
enum TCP_TABLE_CLASS {
  TCP_TABLE_BASIC_LISTENER,
  TCP_TABLE_BASIC_CONNECTIONS,
  TCP_TABLE_BASIC_ALL,
  TCP_TABLE_OWNER_PID_LISTENER,
  TCP_TABLE_OWNER_PID_CONNECTIONS,
  TCP_TABLE_OWNER_PID_ALL,
  TCP_TABLE_OWNER_MODULE_LISTENER,
  TCP_TABLE_OWNER_MODULE_CONNECTIONS,
  TCP_TABLE_OWNER_MODULE_ALL,
};

enum MIB_TCP_STATE {
  MIB_TCP_STATE_CLOSED = 1,
  MIB_TCP_STATE_LISTEN = 2,
  MIB_TCP_STATE_SYN_SENT = 3,
  MIB_TCP_STATE_SYN_RCVD = 4,
  MIB_TCP_STATE_ESTAB = 5,
  MIB_TCP_STATE_FIN_WAIT1 = 6,
  MIB_TCP_STATE_FIN_WAIT2 = 7,
  MIB_TCP_STATE_CLOSE_WAIT = 8,
  MIB_TCP_STATE_CLOSING = 9,
  MIB_TCP_STATE_LAST_ACK = 10,
  MIB_TCP_STATE_TIME_WAIT = 11,
  MIB_TCP_STATE_DELETE_TCB = 12,
};

// Addresses and the low 16 bits of the ports in network byte order.
struct MIB_TCPROW {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
};
using PMIB_TCPROW = MIB_TCPROW*;

struct MIB_TCPROW_OWNER_PID {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
  DWORD dwOwningPid;
};

struct MIB_TCPTABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_TCPROW_OWNER_PID table[1];
};

enum TCP_ESTATS_TYPE {
  TcpConnectionEstatsSynOpts,
  TcpConnectionEstatsData,
  TcpConnectionEstatsSndCong,
  TcpConnectionEstatsPath,
  TcpConnectionEstatsSendBuff,
  TcpConnectionEstatsRec,
  TcpConnectionEstatsObsRec,
  TcpConnectionEstatsBandwidth,
  TcpConnectionEstatsFineRtt,
  TcpConnectionEstatsMaximum,
};

struct TCP_ESTATS_PATH_RW_v0 {
  BOOLEAN EnableCollection;
};

// Read-only dynamic path statistics; the round-trip figures in milliseconds.
struct TCP_ESTATS_PATH_ROD_v0 {
  ULONG FastRetran;
  ULONG Timeouts;
  ULONG SubsequentTimeouts;
  ULONG CurTimeoutCount;
  ULONG AbruptTimeouts;
  ULONG PktsRetrans;
  ULONG BytesRetrans;
  ULONG DupAcksIn;
  ULONG SacksRcvd;
  ULONG SackBlocksRcvd;
  ULONG CongSignals;
  ULONG PreCongSumCwnd;
  ULONG PreCongSumRtt;
  ULONG PostCongSumRtt;
  ULONG PostCongCountRtt;
  ULONG EcnSignals;
  ULONG EceRcvd;
  ULONG SendStall;
  ULONG QuenchRcvd;
  ULONG RetranThresh;
  ULONG SndDupAckEpisodes;
  ULONG SumBytesReordered;
  ULONG NonRecovDa;
  ULONG NonRecovDaEpisodes;
  ULONG AckAfterFr;
  ULONG DsackDups;
  ULONG SampleRtt;
  ULONG SmoothedRtt;
  ULONG RttVar;
  ULONG MaxRtt;
  ULONG MinRtt;
  ULONG SumRtt;
  ULONG CountRtt;
  ULONG CurRto;
  ULONG MaxRto;
  ULONG MinRto;
  ULONG CurMss;
  ULONG MaxMss;
  ULONG MinMss;
  ULONG SpuriousRtoDetections;
};

// IP status codes of the ICMP functions.
constexpr ULONG IP_SUCCESS = 0;
constexpr ULONG IP_BUF_TOO_SMALL = 11001;
constexpr ULONG IP_DEST_NET_UNREACHABLE = 11002;
constexpr ULONG IP_DEST_HOST_UNREACHABLE = 11003;
constexpr ULONG IP_DEST_PROT_UNREACHABLE = 11004;
constexpr ULONG IP_DEST_PORT_UNREACHABLE = 11005;
constexpr ULONG IP_NO_RESOURCES = 11006;
constexpr ULONG IP_BAD_OPTION = 11007;
constexpr ULONG IP_HW_ERROR = 11008;
constexpr ULONG IP_PACKET_TOO_BIG = 11009;
constexpr ULONG IP_REQ_TIMED_OUT = 11010;
constexpr ULONG IP_BAD_REQ = 11011;
constexpr ULONG IP_BAD_ROUTE = 11012;
constexpr ULONG IP_TTL_EXPIRED_TRANSIT = 11013;
constexpr ULONG IP_TTL_EXPIRED_REASSEM = 11014;
constexpr ULONG IP_PARAM_PROBLEM = 11015;
constexpr ULONG IP_SOURCE_QUENCH = 11016;
constexpr ULONG IP_OPTION_TOO_BIG = 11017;
constexpr ULONG IP_BAD_DESTINATION = 11018;
constexpr ULONG IP_DEST_UNREACHABLE = 11040;
constexpr ULONG IP_GENERAL_FAILURE = 11050;

struct IP_OPTION_INFORMATION {
  UCHAR Ttl;
  UCHAR Tos;
  UCHAR Flags;
  UCHAR OptionsSize;
  PUCHAR OptionsData;
};
using PIP_OPTION_INFORMATION = IP_OPTION_INFORMATION*;

struct ICMP_ECHO_REPLY {
  IPAddr Address;
  ULONG Status;
  ULONG RoundTripTime;
  USHORT DataSize;
  USHORT Reserved;
  PVOID Data;
  IP_OPTION_INFORMATION Options;
};
using PICMP_ECHO_REPLY = ICMP_ECHO_REPLY*;

// The status record of an asynchronous request; an echo's reply buffer must
// leave room for one, so callers size buffers with it.
struct _IO_STATUS_BLOCK {
  union {
    std::int32_t Status;
    PVOID Pointer;
  };
  std::uintptr_t Information;
};
using IO_STATUS_BLOCK = _IO_STATUS_BLOCK;
using PIO_APC_ROUTINE = void (*)(PVOID apcContext, _IO_STATUS_BLOCK* ioStatusBlock, ULONG reserved);

// IPv4 (AF_INET) tables of the owner-pid classes only; sorted by local
// address and port, then remote address and port, when `bOrder` is set.
DWORD GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf, TCP_TABLE_CLASS TableClass,
                          ULONG Reserved);

// Path statistics (TcpConnectionEstatsPath) of a connection this process
// holds; the kernel always measures them, so enabling only checks that the
// connection exists and is ours (ERROR_NOT_FOUND otherwise).
ULONG SetPerTcpConnectionEStats(PMIB_TCPROW Row, TCP_ESTATS_TYPE EstatsType, PUCHAR Rw, ULONG RwVersion, ULONG RwSize,
                                ULONG Offset);
ULONG GetPerTcpConnectionEStats(PMIB_TCPROW Row, TCP_ESTATS_TYPE EstatsType, PUCHAR Rw, ULONG RwVersion, ULONG RwSize,
                                PUCHAR Ros, ULONG RosVersion, ULONG RosSize, PUCHAR Rod, ULONG RodVersion,
                                ULONG RodSize);

// An unprivileged ICMP datagram socket where the system allows one, a raw
// ICMP socket otherwise.
HANDLE IcmpCreateFile();
BOOL IcmpCloseHandle(HANDLE IcmpHandle);
// Synchronous only (no event, no APC routine) and with the system's default
// request options (RequestOptions null). On a thread that watches a
// platform::StopWait, its Stop ends the wait for the answer at once (0, with
// ERROR_OPERATION_ABORTED).
DWORD IcmpSendEcho2(HANDLE IcmpHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    IPAddr DestinationAddress, LPVOID RequestData, WORD RequestSize,
                    PIP_OPTION_INFORMATION RequestOptions, LPVOID ReplyBuffer, DWORD ReplySize, DWORD Timeout);

// The layouts of 64-bit Windows, on which callers size their buffers.
static_assert(sizeof(MIB_TCPROW_OWNER_PID) == 24);
static_assert(offsetof(MIB_TCPTABLE_OWNER_PID, table) == 4);
static_assert(sizeof(TCP_ESTATS_PATH_ROD_v0) == 160);
static_assert(offsetof(TCP_ESTATS_PATH_ROD_v0, SampleRtt) == 104);
static_assert(offsetof(TCP_ESTATS_PATH_ROD_v0, MaxRtt) == 116);
static_assert(offsetof(TCP_ESTATS_PATH_ROD_v0, MinRtt) == 120);
static_assert(sizeof(TCP_ESTATS_PATH_RW_v0) == 1);
static_assert(sizeof(ICMP_ECHO_REPLY) == 40);
static_assert(sizeof(IO_STATUS_BLOCK) == 16);
static_assert(offsetof(ICMP_ECHO_REPLY, RoundTripTime) == 8);
static_assert(offsetof(ICMP_ECHO_REPLY, Data) == 16);
static_assert(offsetof(ICMP_ECHO_REPLY, Options) == 24);
