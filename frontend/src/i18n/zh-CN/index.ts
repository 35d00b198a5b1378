// The whole bundle, groups in their fixed order (both languages alike).
import { app, common, nav, states, theme, usb } from './shared'

export default {
  app,
  nav,
  common,
  login: {},
  dashboard: {},
  certs: {},
  profiles: {},
  devices: {},
  bundles: {},
  apps: {},
  version: {},
  upload: {},
  push: {},
  files: {},
  accounts: {},
  udid: {},
  settings: {},
  states,
  appOps: {},
  theme,
  usb,
}
