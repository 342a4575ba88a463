// Module entry: the classes, the factory and the exports, in that order.
#include "hot_bridge/session.h"
#include "napi/errors.h"
#include "napi/napi.h"
#include "rtt/rtt_session.h"

namespace qhb {

// The constructors are kept per environment (Node-API instance data) rather
// than process-wide, so that the module serves the main thread and any number
// of worker threads at once, each constructing in its own environment. The
// environment's teardown deletes them there.
struct AddonData {
  Napi::FunctionReference hotBridgeSession;
  Napi::FunctionReference rttSession;
};

namespace {

Napi::Value CreateSession(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::EscapableHandleScope scope(env);
  Napi::Value options = info.Length() > 0 ? info[0] : env.Undefined();
  Napi::Object session = env.GetInstanceData<AddonData>()->hotBridgeSession.New({options});
  return scope.Escape(session);
}

}  // namespace

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  ThrowUnlessPlatformLibraryFits(env);
  auto* data = new AddonData();
  env.SetInstanceData(data);

  Napi::Function hotBridgeSession = HotBridgeSession::DefineClass(env);
  data->hotBridgeSession = Napi::Persistent(hotBridgeSession);
  exports.Set("HotBridgeSession", hotBridgeSession);

  exports.Set("createSession", Napi::Function::New(env, CreateSession));

  Napi::Function rttSession = RttSession::DefineClass(env);
  data->rttSession = Napi::Persistent(rttSession);
  exports.Set("RttSession", rttSession);
  return exports;
}

}  // namespace qhb

static Napi::Object InitQuorvelleHotBridge(Napi::Env env, Napi::Object exports) { return qhb::Init(env, exports); }

NODE_API_MODULE(quorvelle_hot_bridge, InitQuorvelleHotBridge)
