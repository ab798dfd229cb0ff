// The accessibility rules of axe-core (the npm copy beside this file) over the page as it stands,
// dialogs that are open included: every violation of "critical" or "serious" impact is a fault.
import path from 'node:path';
import { nodeModules } from './cdn.mjs';

const axeScript = path.join(nodeModules, 'axe-core', 'axe.min.js');

export async function accessibilityFaults(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: axeScript });
  const violations = await page.evaluate(async () => {
    // A link just followed can stand under the pointer on the new page too (the navbar's), and
    // its hover colours fade in over Bootstrap's 0.15 s: colours read halfway fail the contrast
    // rule. Judge the page as it rests (a spinner's endless turn is not waited for).
    const ending = document.getAnimations().filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => {})));
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'critical' || v.impact === 'serious')
      .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length, first: v.nodes[0] && v.nodes[0].target.join(' ') }));
  });
  return violations.map((v) => `axe ${v.impact} ${v.id} on ${v.nodes} element(s), first ${v.first}`);
}
