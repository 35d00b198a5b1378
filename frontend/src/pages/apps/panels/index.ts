// The app page's panels by tab. Each is loaded on its tab's first visit, so
// the page's first frame carries none of them.
import { defineComponent, h, shallowRef, watch, type Component } from 'vue'
import { useI18n } from 'vue-i18n'
import { moduleLoadFailed } from '@/lib/moduleLoad'
import { engineRecoveries } from '@/lib/recovery'
import PanelReadError from './PanelReadError.vue'

// A panel whose module fails to load reports it as a page would (the
// engine-down view when the engine is gone, else the error toast) and shows
// the failure with a Retry in its place; the page around it, and what was
// typed in its other panels, stay. It loads again on Retry and once the
// engine is back.
function panel(load: () => Promise<{ default: Component }>): Component {
  let loaded: Component | null = null
  return defineComponent({
    name: 'PanelModule',
    inheritAttrs: false,
    setup(_, { attrs }) {
      const { t } = useI18n()
      const shown = shallowRef<Component | null>(loaded)
      const failed = shallowRef<unknown>(null)
      const loading = shallowRef(false)
      async function fetchIt() {
        if (loading.value) return
        loading.value = true
        try {
          shown.value = loaded = (await load()).default
          failed.value = null
        } catch (e) {
          failed.value = e
          await moduleLoadFailed(e)
        } finally {
          loading.value = false
        }
      }
      if (!loaded) void fetchIt()
      watch(engineRecoveries, () => {
        if (!shown.value) void fetchIt()
      })
      return () => {
        if (shown.value) return h(shown.value, attrs)
        if (!failed.value) return h(PanelReadError, { loading: true })
        return h(PanelReadError, { error: failed.value, what: t('errors.panelModule'), loading: loading.value, onRetry: fetchIt })
      }
    },
  })
}

export const APP_PANELS: Record<string, Component> = {
  builds: panel(() => import('./BuildsPanel.vue')),
  info: panel(() => import('./InfoPanel.vue')),
  iap: panel(() => import('./IapPanel.vue')),
  pricing: panel(() => import('./PricingPanel.vue')),
  privacy: panel(() => import('./PrivacyPanel.vue')),
  testflight: panel(() => import('./TestFlightPanel.vue')),
  gamecenter: panel(() => import('./GameCenterPanel.vue')),
  marketing: panel(() => import('./MarketingPanel.vue')),
  assets: panel(() => import('./AssetsPanel.vue')),
  reviews: panel(() => import('./ReviewsPanel.vue')),
}
