import { hydrate, mount } from 'svelte';
import App from './App.svelte';
import './app.css';

const target = document.getElementById('app');
if (!target) throw new Error('#app fehlt');
// The built document already holds the initial page (see prerender.ts): take that
// markup over. The development server serves the bare document: build it here.
export default target.firstChild ? hydrate(App, { target }) : mount(App, { target });
