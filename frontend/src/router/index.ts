// Routes live in the URL fragment; every page is its own module, loaded on
// first visit; the layout around them comes with the entry. Everything but
// the sign-in page needs an account.
import { createRouter, createWebHashHistory, type RouteRecordRaw, type Router } from 'vue-router'
import Shell from '@/layouts/Shell.vue'
import { useAppStore } from '@/stores/app'

// Pages that are not built yet share one stand-in; each page swaps in its own
// module here when it is built.
const notBuilt = () => import('@/pages/common/NotBuilt.vue')

export const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: () => import('@/pages/login/Login.vue'), meta: { public: true } },
  {
    path: '/',
    component: Shell,
    children: [
      { path: '', name: 'dashboard', component: () => import('@/pages/dashboard/Dashboard.vue'), meta: { title: 'nav.overview' } },
      { path: 'accounts', name: 'accounts', component: () => import('@/pages/accounts/Accounts.vue'), meta: { title: 'nav.accounts' } },
      { path: 'certs', name: 'certs', component: () => import('@/pages/certs/Certs.vue'), meta: { title: 'nav.certs' } },
      { path: 'profiles', name: 'profiles', component: () => import('@/pages/profiles/Profiles.vue'), meta: { title: 'nav.profiles' } },
      { path: 'devices', name: 'devices', component: () => import('@/pages/devices/Devices.vue'), meta: { title: 'nav.devices' } },
      { path: 'bundles', name: 'bundles', component: () => import('@/pages/bundles/Bundles.vue'), meta: { title: 'nav.bundles' } },
      { path: 'apps', name: 'apps', component: notBuilt, meta: { title: 'nav.apps' } },
      { path: 'apps/:id', name: 'app-detail', component: notBuilt, meta: { title: 'nav.apps' } },
      { path: 'versions/:id', name: 'version', component: notBuilt, meta: { title: 'version.title' } },
      { path: 'upload', name: 'upload', component: notBuilt, meta: { title: 'nav.upload' } },
      { path: 'push', name: 'push', component: notBuilt, meta: { title: 'nav.push' } },
      { path: 'files', name: 'files', component: notBuilt, meta: { title: 'nav.files' } },
      { path: 'udid', name: 'udid', component: notBuilt, meta: { title: 'nav.udid' } },
      { path: 'settings', name: 'settings', component: () => import('@/pages/settings/Settings.vue'), meta: { title: 'nav.settings' } },
    ],
  },
  { path: '/:pathMatch(.*)*', redirect: '/' },
]

export function installGuard(router: Router): void {
  router.beforeEach(async (to) => {
    if (to.meta.public) return true
    const app = useAppStore()
    await app.loadIdentity()
    if (app.account) return true
    return { name: 'login', query: { redirect: to.fullPath } }
  })
}

// Starts loading the modules of the pages a path shows, before the router
// asks for them; a failure is left for the router's own load to report.
export function prefetchPage(router: Router, path: string): void {
  let matched
  try {
    matched = router.resolve(path).matched
  } catch {
    return
  }
  for (const record of matched) {
    const c = record.components?.default
    if (typeof c === 'function') void (c as () => Promise<unknown>)().catch(() => {})
  }
}

export function createAppRouter(): Router {
  const router = createRouter({ history: createWebHashHistory(), routes })
  installGuard(router)
  return router
}
