// The whole bundle: the page families' groups, joined in the fixed order.
import { joinBundle } from '../groups'
import { appOps, apps, version } from './apps'
import { files, push, udid, upload } from './delivery'
import { app, common, nav, states, theme, usb } from './shared'
import { accounts, dashboard, login, settings } from './signin'
import { bundles, certs, devices, profiles } from './signing'
import { codes, errors } from './errors'

export default joinBundle({
  app, nav, common, login, dashboard, certs, profiles, devices, bundles, apps, version,
  upload, push, files, accounts, udid, settings, states, appOps, theme, usb, errors, codes,
})
