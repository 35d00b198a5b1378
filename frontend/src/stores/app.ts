// The console's application state: who is signed in, the engine's mode and
// health, and the switches that re-mount the current page.
import { defineStore } from 'pinia'
import { getIdentity, post2FA, postLogin, postLogout } from '@/api/accounts'
import { getHealth } from '@/api/core'
import { postMode } from '@/api/settings'
import type { Account, Health, Mode, Team } from '@/api/types'
import { COLLAPSED_KEY, readStored, writeStored } from '@/lib/storage'
import { ApiError } from '@/lib/api'
import { engineRecoveries } from '@/lib/recovery'

// The identity load in flight, shared by every caller that does not force.
let inflight: Promise<void> | null = null
// The check whether the engine is gone, while it runs (see noticeUnreachable).
let checking: Promise<void> | null = null

export const useAppStore = defineStore('app', {
  state: () => ({
    account: null as Account | null,
    teams: [] as Team[],
    mode: 'demo' as Mode,
    health: null as Health | null,
    loaded: false,
    // The last identity load reached no engine at all (as opposed to one
    // that answered "nobody is signed in").
    engineDown: false,
    reloadSeq: 0,
    collapsed: readStored(COLLAPSED_KEY) === '1',
  }),
  getters: {
    teamName(state): string {
      return state.account?.team_name || state.teams[0]?.name || '—'
    },
  },
  actions: {
    loadIdentity(force = false): Promise<void> {
      if (this.loaded && !force) return Promise.resolve()
      if (inflight && !force) return inflight
      const run = (async () => {
        let unreachable = 0
        // A fetch that never got a reply rejects with a plain error; any
        // answer of the engine, even an error, is an ApiError.
        const tolerate = (e: unknown) => {
          if (!(e instanceof ApiError)) unreachable++
          return null
        }
        const [identity, health] = await Promise.all([getIdentity().catch(tolerate), getHealth().catch(tolerate)])
        const wasDown = this.engineDown
        this.engineDown = unreachable === 2
        if (wasDown && !this.engineDown) engineRecoveries.value++
        if (this.engineDown) {
          // Who is signed in is not known: keep it unknown, so that the next
          // load asks again rather than sending the user to sign in.
          this.loaded = false
          return
        }
        if (identity && typeof identity === 'object') {
          this.account = identity.account || null
          this.teams = Array.isArray(identity.teams) ? identity.teams : []
          this.mode = identity.mode || 'demo'
        } else {
          this.account = null
        }
        this.health = health && typeof health === 'object' ? health : null
        this.loaded = true
      })()
      const shared = run.finally(() => {
        if (inflight === shared) inflight = null
      })
      inflight = shared
      return shared
    },
    async login(body: Record<string, unknown>) {
      const reply = await postLogin(body)
      if (!reply?.requires_2fa) {
        this.account = reply?.account || null
        this.mode = reply?.mode || this.mode
        await this.loadIdentity(true)
      }
      return reply
    },
    async submit2FA(body: Record<string, unknown>) {
      const reply = await post2FA(body)
      this.account = reply?.account || this.account
      await this.loadIdentity(true)
      return reply
    },
    async setMode(mode: Mode) {
      const reply = await postMode(mode)
      this.mode = reply?.mode || mode
      await this.loadIdentity(true)
      return reply
    },
    async logout() {
      try {
        await postLogout()
      } finally {
        this.account = null
        this.teams = []
        this.loaded = false
      }
    },
    toggleCollapsed(value?: boolean) {
      this.collapsed = typeof value === 'boolean' ? value : !this.collapsed
      writeStored(COLLAPSED_KEY, this.collapsed ? '1' : '0')
    },
    triggerReload() {
      this.reloadSeq++
    },
    // A call got no reply: find out whether the engine is gone. One check at
    // a time; its own calls failing start none.
    noticeUnreachable(): Promise<void> {
      if (checking) return checking
      if (this.engineDown) return Promise.resolve()
      const run = this.loadIdentity(true).finally(() => {
        if (checking === run) checking = null
      })
      checking = run
      return run
    },
    // Whether the engine is gone, once a check under way has ended.
    async isEngineDown(): Promise<boolean> {
      if (checking) await checking.catch(() => {})
      return this.engineDown
    },
  },
})
