/*
 * Translates the controller, TLS and log level settings into one route::Config and hands it over,
 * after setting the dashboard folder.
 */
#include "core/main/controller.h"

#include <filesystem>

#include "core/constant/path.h"
#include "core/hub/route/route.h"
#include "core/log/level.h"

namespace core::main {

void ApplyRoute(const config::Config& cfg) {
  const config::Controller& c = cfg.Controller;
  std::string ui;
  // With folder "ui" and name "dash" the result is the resolved "ui" plus "/dash"; a name without
  // a folder is ignored. SetUIPath runs either way, so an earlier folder does not linger.
  if (!c.ExternalUI.empty()) {
    ui = constant::Path().Resolve(c.ExternalUI);
    if (!c.ExternalUIName.empty()) ui = (std::filesystem::path(ui) / c.ExternalUIName).string();
  }
  route::SetUIPath(ui);
  route::Config rc;
  rc.Addr = c.ExternalController;
  rc.TLSAddr = c.ExternalControllerTLS;
  rc.UnixAddr = c.ExternalControllerUnix;
  rc.PipeAddr = c.ExternalControllerPipe;
  rc.Secret = c.Secret;
  rc.Certificate = cfg.TLS.Certificate;
  rc.PrivateKey = cfg.TLS.PrivateKey;
  rc.ClientAuthType = cfg.TLS.ClientAuthType;
  rc.ClientAuthCert = cfg.TLS.ClientAuthCert;
  rc.EchKey = cfg.TLS.EchKey;
  rc.DohServer = c.ExternalDohServer;
  // True at exactly the Debug level.
  rc.IsDebug = cfg.General.LogLevel == log::LogLevel::Debug;
  rc.Cors.AllowOrigins = c.Cors.AllowOrigins;
  rc.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  route::ReCreateServer(rc);
}

}  // namespace core::main
