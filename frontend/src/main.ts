import { createApp, nextTick } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter, prefetchPage } from './router'
import { i18n, loadLocaleMessages, storedLocale } from './i18n'
import { useAppStore } from './stores/app'
import { dropFrame } from './layouts/takeover'
import { onUnreachable } from './lib/api'
import { setEngineDownCheck } from './components/ui/toast'
import './styles/main.css'

async function start() {
  // The language bundle, the identity and the first page's module are
  // fetched together, so the first guarded page waits for one round trip,
  // not three in a row. The guard joins the identity load already in flight
  // and the router finds the page's module already loaded.
  const messages = loadLocaleMessages(storedLocale()).catch(() => 'zh-CN' as const)
  const pinia = createPinia()
  const router = createAppRouter()
  const store = useAppStore(pinia)
  // A call that got no reply asks whether the engine is gone; while it is,
  // its view says so and the failures of the page's calls are not toasted.
  onUnreachable(() => void store.noticeUnreachable())
  setEngineDownCheck(() => store.isEngineDown())
  if (!location.hash.startsWith('#/login')) void store.loadIdentity()
  prefetchPage(router, location.hash.slice(1) || '/')
  const locale = await messages
  // The static frame of the shell, when the page shows one, is painted first.
  await (window as unknown as { __frameShown?: Promise<void> }).__frameShown
  i18n.global.locale.value = locale
  const app = createApp(App)
  app.use(pinia)
  app.use(router)
  app.use(i18n)
  app.mount('#app')
  // The shell takes the static frame's place itself; any other first page
  // (sign-in, the engine unreachable) drops it here.
  void router.isReady().then(nextTick).then(dropFrame, dropFrame)
}

void start()
