// What the console does when one of its modules (a page, a panel) fails to
// load. A stopped engine is the usual reason, and then the engine-down view
// (with its Retry) says so rather than a toast about a module.
import { toastError } from '@/components/ui/toast'

// Whether the engine is out of reach; set by the router. Without one every
// failure is toasted.
let engineUnreachable: (() => Promise<boolean>) | null = null

export function setEngineCheck(check: () => Promise<boolean>): void {
  engineUnreachable = check
}

// Reports a module that failed to load: nothing when the engine turned out
// to be unreachable (its view has taken over), else the error toast. True
// when the engine is down.
export async function moduleLoadFailed(e: unknown): Promise<boolean> {
  let down = false
  try {
    down = engineUnreachable ? await engineUnreachable() : false
  } catch {
    down = false
  }
  if (!down) toastError(e)
  return down
}
