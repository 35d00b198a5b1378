import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { applyDocumentLocale, i18n, loadLocaleMessages, storedLocale } from './i18n'
import './styles/main.css'

async function start() {
  const locale = await loadLocaleMessages(storedLocale()).catch(() => 'zh-CN' as const)
  i18n.global.locale.value = locale
  const app = createApp(App)
  app.use(createPinia())
  app.use(createAppRouter())
  app.use(i18n)
  app.mount('#app')
}

void start()
