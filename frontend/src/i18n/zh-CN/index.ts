// The whole bundle: the page families' groups joined in the one fixed order
// that both languages share.
import { accounts, dashboard, login, settings } from './signin'
import { app, common, nav, states, theme, usb } from './shared'
import { appOps, apps, version } from './apps'
import { bundles, certs, devices, profiles } from './signing'
import { files, push, udid, upload } from './delivery'

export default {
  app,
  nav,
  common,
  login,
  dashboard,
  certs,
  profiles,
  devices,
  bundles,
  apps,
  version,
  upload,
  push,
  files,
  accounts,
  udid,
  settings,
  states,
  appOps,
  theme,
  usb,
}
