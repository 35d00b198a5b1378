import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { i18n, loadLocaleMessages, storedLocale } from './i18n'
import { useAppStore } from './stores/app'
import './styles/main.css'

async function start() {
  const pinia = createPinia()
  // The identity and the shell's module are fetched while the language
  // bundle loads, so the first guarded page waits for one round trip, not
  // three in a row. The guard joins the identity load already in flight.
  if (!location.hash.startsWith('#/login')) {
    void useAppStore(pinia).loadIdentity()
    void import('./layouts/Shell.vue').catch(() => {})
  }
  const locale = await loadLocaleMessages(storedLocale()).catch(() => 'zh-CN' as const)
  i18n.global.locale.value = locale
  const app = createApp(App)
  app.use(pinia)
  app.use(createAppRouter())
  app.use(i18n)
  app.mount('#app')
}

void start()
