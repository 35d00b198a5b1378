// Routes live in the URL fragment; every page is its own module, loaded on
// first visit; the layout around them comes with the entry. Everything but
// the sign-in page needs an account.
import { defineComponent, h, shallowRef, watch, type Component } from 'vue'
import { START_LOCATION, createRouter, createWebHashHistory, type RouteRecordRaw, type Router } from 'vue-router'
import Shell from '@/layouts/Shell.vue'
import { moduleLoadFailed, setEngineCheck } from '@/lib/moduleLoad'
import { engineRecoveries } from '@/lib/recovery'
import { useAppStore } from '@/stores/app'

// A page inside the shell: its module loads on first visit. The route holds
// a small component that loads the module itself, so the first navigation
// confirms without it and the shell paints while the module is on its way;
// later navigations wait for it (see `installPageLoads`), so the old page
// stays until the new one can show. A module that fails to load leaves the
// shell standing and says why; the next visit fetches it again, and so does
// a page left waiting for it once the engine is back.
type PageModule = { default: Component }

const pageLoads = new WeakMap<object, () => Promise<Component>>()
export function page(load: () => Promise<PageModule>): Component {
  let loaded: Component | null = null
  let pending: Promise<Component> | null = null
  const fetchModule = () =>
    (pending ??= load().then(
      (m) => (loaded = m.default),
      (e) => {
        pending = null
        throw e
      },
    ))
  const Page = defineComponent({
    name: 'PageModule',
    inheritAttrs: false,
    setup(_, { attrs }) {
      const shown = shallowRef<Component | null>(loaded)
      const fetchIt = () => fetchModule().then((c) => (shown.value = c), moduleLoadFailed)
      if (!loaded) void fetchIt()
      watch(engineRecoveries, () => {
        if (!shown.value) void fetchIt()
      })
      return () => (shown.value ? h(shown.value, attrs) : null)
    },
  })
  pageLoads.set(Page, fetchModule)
  return Page
}

function loadsOf(matched: { components?: Record<string, unknown> | null }[]): (() => Promise<unknown>)[] {
  const out: (() => Promise<unknown>)[] = []
  for (const record of matched) {
    const c = record.components?.default
    if (typeof c === 'function') out.push(c as () => Promise<unknown>)
    else if (c && typeof c === 'object' && pageLoads.has(c)) out.push(pageLoads.get(c)!)
  }
  return out
}

export const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: () => import('@/pages/login/Login.vue'), meta: { public: true } },
  {
    path: '/',
    component: Shell,
    children: [
      { path: '', name: 'dashboard', component: page(() => import('@/pages/dashboard/Dashboard.vue')), meta: { title: 'nav.overview' } },
      { path: 'accounts', name: 'accounts', component: page(() => import('@/pages/accounts/Accounts.vue')), meta: { title: 'nav.accounts' } },
      { path: 'certs', name: 'certs', component: page(() => import('@/pages/certs/Certs.vue')), meta: { title: 'nav.certs' } },
      { path: 'profiles', name: 'profiles', component: page(() => import('@/pages/profiles/Profiles.vue')), meta: { title: 'nav.profiles' } },
      { path: 'devices', name: 'devices', component: page(() => import('@/pages/devices/Devices.vue')), meta: { title: 'nav.devices' } },
      { path: 'bundles', name: 'bundles', component: page(() => import('@/pages/bundles/Bundles.vue')), meta: { title: 'nav.bundles' } },
      { path: 'apps', name: 'apps', component: page(() => import('@/pages/apps/Apps.vue')), meta: { title: 'nav.apps' } },
      { path: 'apps/:id', name: 'app-detail', component: page(() => import('@/pages/apps/AppDetail.vue')), meta: { title: 'nav.apps' } },
      { path: 'versions/:id', name: 'version', component: page(() => import('@/pages/versions/VersionEditor.vue')), meta: { title: 'version.title' } },
      { path: 'upload', name: 'upload', component: page(() => import('@/pages/upload/Upload.vue')), meta: { title: 'nav.upload' } },
      { path: 'push', name: 'push', component: page(() => import('@/pages/push/Push.vue')), meta: { title: 'nav.push' } },
      { path: 'files', name: 'files', component: page(() => import('@/pages/files/Files.vue')), meta: { title: 'nav.files' } },
      { path: 'udid', name: 'udid', component: page(() => import('@/pages/udid/Udid.vue')), meta: { title: 'nav.udid' } },
      { path: 'settings', name: 'settings', component: page(() => import('@/pages/settings/Settings.vue')), meta: { title: 'nav.settings' } },
    ],
  },
  { path: '/:pathMatch(.*)*', redirect: '/' },
]

export function installGuard(router: Router): void {
  router.beforeEach(async (to) => {
    if (to.meta.public) return true
    const app = useAppStore()
    await app.loadIdentity()
    // With no engine to ask, the root component says so and retries; the
    // route stays, so a retry that finds the engine lands where the user was.
    if (app.engineDown || app.account) return true
    return { name: 'login', query: { redirect: to.fullPath } }
  })
}

// Every navigation but the first waits for the modules of the pages it
// shows; when one fails to load, the navigation stops where it is, so the
// page shown stays with what was typed in it, and a toast says why, or, when
// the engine itself is gone (`unreachable` says so), the engine-down view
// does.
export function installPageLoads(router: Router, unreachable?: () => Promise<boolean>): void {
  if (unreachable) setEngineCheck(unreachable)
  // The page asked for while the engine was away: once it is back the
  // console goes there (past the leave guard, which asks about any edits),
  // unless the user has gone elsewhere meanwhile.
  let waiting: { path: string; from: string } | null = null
  router.beforeResolve(async (to, from) => {
    if (from === START_LOCATION) return true
    waiting = null
    try {
      await Promise.all(loadsOf(to.matched).map((load) => load()))
    } catch (e) {
      if (await moduleLoadFailed(e)) waiting = { path: to.fullPath, from: from.fullPath }
      return false
    }
    return true
  })
  watch(engineRecoveries, () => {
    const w = waiting
    waiting = null
    if (w && router.currentRoute.value.fullPath === w.from) void router.push(w.path).catch(() => {})
  })
}

// Starts loading the modules of the pages a path shows, before the router
// asks for them; a failure is left for the page's own load to report.
export function prefetchPage(router: Router, path: string): void {
  let matched
  try {
    matched = router.resolve(path).matched
  } catch {
    return
  }
  for (const load of loadsOf(matched)) void load().catch(() => {})
}

export function createAppRouter(): Router {
  const router = createRouter({ history: createWebHashHistory(), routes })
  installGuard(router)
  installPageLoads(router, async () => {
    const app = useAppStore()
    await app.loadIdentity(true)
    return app.engineDown
  })
  return router
}
